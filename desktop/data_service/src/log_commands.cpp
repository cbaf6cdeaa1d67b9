#include "taviscor/desktop/data_service/log_commands.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/store/repos/activity_log.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::desktop::data_service {
namespace {

using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;

std::expected<const store_state::StoreState*, std::string> store_of(const store_state::StoreState* store) {
  if (store == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  return store;
}

// An optional paging argument: absent or null gives `fallback`.
std::expected<std::int64_t, std::string> paging_arg(const CommandCall& call, std::string_view key,
                                                    std::int64_t fallback) {
  auto value = platform::webview::optional_arg(call, key, platform::webview::ArgType::integer);
  if (!value) return std::unexpected(value.error().message);
  if (!value->has_value()) return fallback;
  if ((*value)->is_number_unsigned()) {
    const auto number = (*value)->get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
  } else if ((*value)->get<std::int64_t>() >= 0) {
    return (*value)->get<std::int64_t>();
  }
  return std::unexpected("command " + call.name + ": argument " + std::string(key) +
                         " must be a non-negative integer");
}

std::expected<store::DashboardKpis, std::string> kpis(const store_state::StoreState* store_state) {
  auto store = store_of(store_state);
  if (!store) return std::unexpected(store.error());
  auto figures = store::AuditRepo((*store)->store).dashboard_kpis();
  if (!figures) return std::unexpected(std::string(figures.error().message()));
  return *figures;
}

// Live monitoring's window: the last five minutes.
constexpr std::int64_t kLiveWindowMs = 300'000;

std::string store_text(const store::StoreError& error) { return std::string(error.message()); }

Json json_list(std::vector<nlohmann::json> values) {
  Json list = Json::array();
  for (const nlohmann::json& value : values) list.push_back(Json(value));
  return list;
}

}  // namespace

CommandAnswer get_monitoring_stats(const store::views::ReadModel& reads) {
  if (auto pruned = reads.prune_live_data(); !pruned) return std::unexpected(store_text(pruned.error()));
  auto stats = store::LiveRepo(reads.store()).monitoring_stats(reads.now_ms() - kLiveWindowMs);
  if (!stats) return std::unexpected(store_text(stats.error()));
  char average[64];
  std::snprintf(average, sizeof average, "%.1fms", stats->avg_latency);
  return Json{{"ai_flows_detected", stats->ai_flows_detected},
              {"avg_latency", average},
              {"monitored_flows", stats->monitored_flows}};
}

CommandAnswer get_monitoring_logs(const store::views::ReadModel& reads, const CommandCall& call) {
  auto page = paging_arg(call, "page", 0);
  if (!page) return std::unexpected(page.error());
  auto page_size = paging_arg(call, "pageSize", 20);
  if (!page_size) return std::unexpected(page_size.error());
  auto min_signal = platform::webview::optional_string_arg(call, "minSignal");
  if (!min_signal) return std::unexpected(min_signal.error().message);
  auto latest = platform::webview::optional_arg(call, "latestPerFlow", platform::webview::ArgType::boolean);
  if (!latest) return std::unexpected(latest.error().message);
  const bool latest_per_flow = latest->has_value() ? (*latest)->get<bool>() : true;
  const int min_rank = *min_signal ? store::monitoring_rank(**min_signal) : 0;

  if (auto pruned = reads.prune_live_data(); !pruned) return std::unexpected(store_text(pruned.error()));
  // A page far past the end would overflow the offset; it lists nothing.
  if (*page_size != 0 && *page > INT64_MAX / *page_size) return Json::array();
  auto events = store::LiveRepo(reads.store())
                    .monitoring_logs(reads.now_ms() - kLiveWindowMs, min_rank, *page_size, *page * *page_size,
                                     latest_per_flow);
  if (!events) return std::unexpected(store_text(events.error()));
  return json_list(std::move(*events));
}

CommandAnswer get_flow_logs(const store::views::ReadModel& reads, const CommandCall& call) {
  auto flow_id = platform::webview::required_string_arg(call, "flowId");
  if (!flow_id) return std::unexpected(flow_id.error().message);
  if (auto pruned = reads.prune_live_data(); !pruned) return std::unexpected(store_text(pruned.error()));
  auto events = store::LiveRepo(reads.store()).flow_logs(*flow_id);
  if (!events) return std::unexpected(store_text(events.error()));
  return json_list(std::move(*events));
}

TextAnswer get_activity_logs(const store_state::StoreState* store_state, const CommandCall& call) {
  auto page = paging_arg(call, "page", 0);
  if (!page) return std::unexpected(page.error());
  auto page_size = paging_arg(call, "pageSize", 20);
  if (!page_size) return std::unexpected(page_size.error());
  auto store = store_of(store_state);
  if (!store) return std::unexpected(store.error());
  // A page far past the end would overflow the offset; it lists nothing.
  if (*page_size != 0 && *page > INT64_MAX / *page_size) return platform::webview::JsonText{"[]"};
  auto logs = store::AuditRepo((*store)->store).list_activity_logs(*page_size, *page * *page_size);
  if (!logs) return std::unexpected(std::string(logs.error().message()));
  return platform::webview::JsonText{store::activity_logs_json(*logs)};
}

TextAnswer get_log_detail_by_id(const store_state::StoreState* store_state, const CommandCall& call) {
  auto id = platform::webview::required_string_arg(call, "requestId");
  if (!id) return std::unexpected(id.error().message);
  auto store = store_of(store_state);
  if (!store) return std::unexpected(store.error());
  auto log = store::AuditRepo((*store)->store).get_activity_log(*id);
  if (!log) return std::unexpected(std::string(log.error().message()));
  if (!log->has_value()) return std::unexpected(std::string("Log not found"));
  return platform::webview::JsonText{store::activity_log_json(**log)};
}

CommandAnswer get_total_activity_count(const store_state::StoreState* store_state, const CommandCall&) {
  auto figures = kpis(store_state);
  if (!figures) return std::unexpected(figures.error());
  return Json(figures->total);
}

CommandAnswer get_blocked_activity_count(const store_state::StoreState* store_state, const CommandCall&) {
  auto figures = kpis(store_state);
  if (!figures) return std::unexpected(figures.error());
  return Json(figures->blocked);
}

}  // namespace taviscor::desktop::data_service
