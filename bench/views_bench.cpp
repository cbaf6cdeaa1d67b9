// The read side at scale: every read-model query and page view on a store
// of 1M audits over 90 days (200 apps, 2,000 hosts, 50k trails, content of
// 200 B to 64 KiB, most under 2 KiB) with 100k live events in the last five
// minutes (views_store.hpp). Each benchmark runs its call with 1 and with 8
// pollers at once and reports p50 and p99 in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "taviscor/store/views/pages.hpp"
#include "taviscor/store/views/read_model.hpp"
#include "timing.hpp"
#include "views_store.hpp"

namespace {

using namespace taviscor::bench;
using namespace taviscor::store;

// Runs `call` on `pollers` threads, `calls` times each, and reports the
// p50 and p99 of all calls in milliseconds.
// Reads of live data start on live data as of now.
void measure(benchmark::State& state, const std::function<void()>& call, bool live, int calls = 100) {
  if (live) {
    keep_live_fresh();
  } else {
    (void)bench_store();
  }
  measure_concurrent_calls(state, static_cast<int>(state.range(0)), calls, [&](int) { call(); });
}

views::ReadModel reads() { return views::ReadModel(bench_store()); }

#define VIEWS_BENCH_OF(name, live, body)    \
  void BM_##name(benchmark::State& state) { \
    measure(state, [] { body; }, live);     \
  }                                         \
  BENCHMARK(BM_##name)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
#define VIEWS_BENCH(name, body) VIEWS_BENCH_OF(name, false, body)
#define VIEWS_BENCH_LIVE(name, body) VIEWS_BENCH_OF(name, true, body)

const std::int64_t kToday = views::today_start_ms(wall_ms());
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

VIEWS_BENCH_LIVE(query_live_joined_rows, must(reads().query_live_joined_rows(), "live rows"));
VIEWS_BENCH_LIVE(query_live_joined_row, must(reads().query_live_joined_row("missing"), "live row"));
VIEWS_BENCH(query_active_policy_effects, must(reads().query_active_policy_effects(), "effects"));
VIEWS_BENCH(query_audit_rows_page0, must(reads().query_audit_rows({}, 20, 0), "audit rows"));
VIEWS_BENCH(query_audit_rows_app_filter,
            must(reads().query_audit_rows({.app_name = "App 3"}, 20, 0), "audit rows"));
VIEWS_BENCH(query_audit_rows_offset_10k, must(reads().query_audit_rows({}, 20, 10'000), "audit rows"));
VIEWS_BENCH(list_recent_audits_3, must(reads().list_recent_audits(3), "recent"));
VIEWS_BENCH(list_recent_audits_5, must(reads().list_recent_audits(5), "recent"));
VIEWS_BENCH(query_protection_status, must(reads().query_protection_status(), "status"));
VIEWS_BENCH(count_blocked_audits_today, must(reads().count_blocked_audits_between(kToday, kMax), "count"));
VIEWS_BENCH(count_blocked_policy_actions_today,
            must(reads().count_blocked_policy_actions_between(kToday, kMax), "count"));
VIEWS_BENCH(count_blocked_total_since_today, must(reads().count_blocked_total_since(kToday), "count"));
VIEWS_BENCH_LIVE(average_live_latency_today, must(reads().average_live_latency_since(kToday), "average"));

// Queries of the page views.
VIEWS_BENCH(count_audits_today, must(reads().count_audits_since(kToday), "count"));
VIEWS_BENCH(count_audits_last_7_days, must(reads().count_audits_since(kToday - 518'400'000), "count"));
VIEWS_BENCH(build_history_bars_7, must(reads().build_history_bars(7), "history"));
VIEWS_BENCH(list_top_entity_ratios_app, must(reads().list_top_entity_ratios("app", 6), "top"));
VIEWS_BENCH(list_top_entity_ratios_host, must(reads().list_top_entity_ratios("host", 6), "top"));
VIEWS_BENCH(count_audit_rows_all, must(reads().count_audit_rows({}), "count"));
VIEWS_BENCH(count_audit_rows_app, must(reads().count_audit_rows({.app_name = "App 3"}), "count"));
VIEWS_BENCH(count_audit_rows_decision_block, must(reads().count_audit_rows({.decision = "block"}), "count"));
VIEWS_BENCH(count_audit_rows_last_day,
            must(reads().count_audit_rows({.from_timestamp_ms = kToday}), "count"));
VIEWS_BENCH(build_audit_kpis, must(reads().build_audit_kpis(kToday), "kpis"));
VIEWS_BENCH(query_audit_filter_options, must(reads().query_audit_filter_options(), "options"));

std::string newest_audit_id() {
  static const std::string id = [] {
    auto rows = must(reads().query_audit_rows({}, 1, 0), "newest");
    return rows.empty() ? std::string() : rows.front().audit_id;
  }();
  return id;
}
// The newest flow of the live data as generated last: read once per
// generation (the ids change with it), never inside a timed call.
std::string newest_live_id() {
  static std::mutex mutex;
  static std::int64_t read_for = -1;
  static std::string id;
  std::lock_guard lock(mutex);
  if (read_for != live_generated_at()) {
    auto rows = must(reads().query_live_joined_rows(), "live");
    id = rows.empty() ? std::string() : rows.front().live_id;
    read_for = live_generated_at();
  }
  return id;
}

VIEWS_BENCH(get_audit_detail_panel_view,
            must(reads().get_audit_detail_panel_view(newest_audit_id()), "panel"));
VIEWS_BENCH_LIVE(build_live_monitoring_kpis, must(reads().build_live_monitoring_kpis({}), "kpis"));
VIEWS_BENCH_LIVE(get_live_monitor_detail_view,
                 must(reads().get_live_monitor_detail_view(newest_live_id()), "detail"));

// The page views, as their pages poll them.
const views::FixedProxyRuntime kRunning(true, true);
VIEWS_BENCH_LIVE(view_tray_window, must(reads().get_tray_window_view(kRunning), "tray"));
VIEWS_BENCH_LIVE(view_dashboard_page, must(reads().get_dashboard_page_view(), "dashboard"));
VIEWS_BENCH(view_audits_page_default,
            must(reads().get_audits_page_view({}, std::nullopt, std::nullopt), "audits"));
VIEWS_BENCH(view_audits_page_app_filter,
            must(reads().get_audits_page_view({.app_name = "App 3"}, std::nullopt,
                                              inputs::ListPaginationInput{2, 20}),
                 "audits"));
VIEWS_BENCH(view_audits_page_last_page,
            must(reads().get_audits_page_view({}, std::nullopt, inputs::ListPaginationInput{1u << 30, 100}),
                 "audits"));
VIEWS_BENCH_LIVE(
    view_live_monitoring_page,
    must(reads().get_live_monitoring_page_view(std::nullopt, std::nullopt, std::nullopt, {}, 0, 10), "live"));
VIEWS_BENCH_LIVE(view_live_monitoring_page_status_filter,
                 must(reads().get_live_monitoring_page_view(std::nullopt, std::nullopt, std::nullopt,
                                                            {.status = "done"}, 3, 10),
                      "live"));
VIEWS_BENCH(view_settings_page, must(reads().get_settings_page_view(kRunning), "settings"));
VIEWS_BENCH(view_policies_page, must(reads().get_policies_page_view(), "policies"));
VIEWS_BENCH_LIVE(json_dashboard_page,
                 benchmark::DoNotOptimize(views::to_json(must(reads().get_dashboard_page_view(), "d"))));

}  // namespace
