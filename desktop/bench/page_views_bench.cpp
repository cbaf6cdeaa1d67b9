// The page view commands end to end: a WebSocket call through the real page
// host, the shell's dispatcher, the data service and the read side, to the
// reply frame, on the 1M-audit store (views_store.hpp). Each benchmark polls
// one command from 1 and from 8 pages at once (each page its own window and
// socket) and reports p50 and p99 in milliseconds.
//
//   build/dev/bench/page_views_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/page_socket.hpp"
#include "taviscor/desktop/shell/app_services.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/platform/webview/context.hpp"
#include "timing.hpp"
#include "views_store.hpp"

namespace {

namespace webview = taviscor::platform::webview;
using taviscor::bench::bench_store;
using taviscor::bench::PageSocket;

constexpr int kPages = 8;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page_views_bench: %s\n", what.c_str());
  std::abort();
}

// The application's command layer behind a page host on an ephemeral port,
// with one window per polling page, its loop on a thread of its own.
struct HostedApp {
  std::filesystem::path root;
  std::optional<webview::App> app;
  std::thread loop;
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string cookie;  // the session cookie, traded for the launch token
  std::vector<std::string> tickets;
};

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window's ticket in its address: "ticket=" in the query of an open
// address, or "#taviscor-ticket=" in a page address.
std::string ticket_of(const std::string& address) {
  for (const std::string marker : {"#taviscor-ticket=", "?ticket=", "&ticket="}) {
    const auto at = address.find(marker);
    if (at == std::string::npos) continue;
    const auto start = at + marker.size();
    return address.substr(start, address.find('&', start) - start);
  }
  fail("no ticket in " + address);
}

HostedApp& hosted() {
  static HostedApp* hosted = [] {
    auto* h = new HostedApp;
    h->root = std::filesystem::temp_directory_path() /
              ("taviscor-page-views-bench-" + std::to_string(std::random_device()()));
    std::filesystem::remove_all(h->root);
    std::filesystem::create_directories(h->root);
    webview::AppContext context = webview::desktop_app_context(
        {.dist_dir = TAVISCOR_SOURCE_DIR "/desktop/data_service/tests/e2e/pages"});
    context.paths.root = h->root;
    context.host.port = 0;
    webview::WindowSpec page = context.windows.front();
    context.windows.clear();
    for (int i = 0; i < kPages; ++i) {
      page.label = "page-" + std::to_string(i);
      context.windows.push_back(page);
    }
    // As in the application: never destroyed, tasks may hold it at exit.
    auto* runtime = new taviscor::runtime::Runtime({.worker_threads = 4, .blocking_threads = 16});
    auto services = taviscor::desktop::make_app_services(
        *runtime, std::shared_ptr<taviscor::platform::Env>(&taviscor::platform::default_env(), [](auto*) {}));
    services->store.set(std::make_shared<taviscor::desktop::store_state::StoreState>(
        taviscor::desktop::store_state::StoreState{bench_store()}));
    webview::Builder builder;
    taviscor::desktop::manage_app_services(builder, *services);
    builder.invoke_handler([services](const webview::AppHandle& app, webview::CommandCall& call) {
      return taviscor::desktop::dispatch_command(services, app, call);
    });
    auto app = builder.build(std::move(context));
    if (!app) fail("build: " + app.error().message);
    h->app.emplace(std::move(*app));
    h->loop = std::thread([h] { (void)h->app->run([](const webview::AppHandle&, webview::RunEvent&) {}); });

    const auto file = h->root / "local-data" / "com.taviscor.desktop" / "page-host-addresses.json";
    nlohmann::json addresses;
    for (int tries = 0;; ++tries) {
      if (std::filesystem::exists(file)) {
        addresses = nlohmann::json::parse(read_text(file), nullptr, false);
        if (addresses.is_object() && addresses["windows"].size() == kPages) break;
      }
      if (tries > 1000) fail("the page host wrote no addresses");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    h->origin = addresses["origin"];
    h->cookie = taviscor::bench::trade_launch_token(h->origin, addresses["launch"]);
    for (int i = 0; i < kPages; ++i)
      h->tickets.push_back(ticket_of(addresses["windows"]["page-" + std::to_string(i)]));
    return h;
  }();
  return *hosted;
}

// Polls `command` from `state.range(0)` pages at once, `calls` times each.
void poll(benchmark::State& state, const std::string& command, const nlohmann::json& args, int calls = 60) {
  const int pages = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<PageSocket>> sockets;
  HostedApp& h = hosted();
  // Each benchmark starts on live data as of now (the tray, dashboard and
  // live pages prune what left the live window).
  taviscor::bench::keep_live_fresh();
  for (int i = 0; i < pages; ++i)
    sockets.push_back(std::make_unique<PageSocket>(h.origin, h.cookie, h.tickets[i]));
  const std::string args_json = args.dump();
  taviscor::bench::measure_concurrent_calls(state, pages, calls,
                                            [&](int page) { sockets[page]->invoke(command, args_json); });
}

#define PAGE_VIEW_BENCH(name, command, args)                              \
  void BM_##name(benchmark::State& state) { poll(state, command, args); } \
  BENCHMARK(BM_##name)->Arg(1)->Arg(kPages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)

// The arguments the pages send (a page size of 10).
const nlohmann::json kNone = nlohmann::json::object();
const nlohmann::json kFirstPage = {{"pagination", {{"page", 0}, {"page_size", 10}}}};
const nlohmann::json kLivePage = {{"selectedLiveId", nullptr},
                                  {"selectedPreviewType", nullptr},
                                  {"selectedPreviewId", nullptr},
                                  {"pagination", {{"page", 0}, {"page_size", 10}}}};

PAGE_VIEW_BENCH(get_tray_window_view, "get_tray_window_view", kNone);
PAGE_VIEW_BENCH(get_dashboard_page_view, "get_dashboard_page_view", kNone);
PAGE_VIEW_BENCH(get_audits_page_view, "get_audits_page_view", kFirstPage);
// The audits and live monitoring pages' own requests, every key as they send
// it: the first page (whose first row the view selects, with its detail), one
// filter's first page, and the last page (asked for far past the end, which
// the view answers with the last one).
nlohmann::json audits_request(const char* app_name, std::uint64_t page) {
  return {{"filters",
           {{"app_name", app_name ? nlohmann::json(app_name) : nlohmann::json()},
            {"host", nullptr},
            {"audit_type", nullptr},
            {"decision", nullptr}}},
          {"selectedAuditId", nullptr},
          {"pagination", {{"page", page}, {"page_size", 10}}}};
}
nlohmann::json live_request(const char* signal, std::uint64_t page) {
  return {{"selectedLiveId", nullptr},
          {"selectedPreviewType", nullptr},
          {"selectedPreviewId", nullptr},
          {"filters", {{"signal", signal ? nlohmann::json(signal) : nlohmann::json()}, {"status", nullptr}}},
          {"pagination", {{"page", page}, {"page_size", 10}}}};
}
constexpr std::uint64_t kPastTheEnd = 1ULL << 40;

PAGE_VIEW_BENCH(audits_page_first, "get_audits_page_view", audits_request(nullptr, 0));
PAGE_VIEW_BENCH(audits_page_app_filter, "get_audits_page_view", audits_request("App 3", 0));
PAGE_VIEW_BENCH(audits_page_last, "get_audits_page_view", audits_request(nullptr, kPastTheEnd));
PAGE_VIEW_BENCH(live_monitoring_page_first, "get_live_monitoring_page_view", live_request(nullptr, 0));
PAGE_VIEW_BENCH(live_monitoring_page_signal_filter, "get_live_monitoring_page_view",
                live_request("full_extraction_signal", 0));
PAGE_VIEW_BENCH(live_monitoring_page_last, "get_live_monitoring_page_view",
                live_request(nullptr, kPastTheEnd));
PAGE_VIEW_BENCH(get_live_monitoring_page_view, "get_live_monitoring_page_view", kLivePage);
PAGE_VIEW_BENCH(get_settings_page_view, "get_settings_page_view", kNone);
PAGE_VIEW_BENCH(get_policies_page_view, "get_policies_page_view", kNone);

// The dashboard page's refresh: its two views asked for together over its
// one socket, timed until both have answered, while the tray page polls its
// own view every 500 ms from another window (the tray waits for each answer
// here; the page does not, which makes no difference while an answer takes
// under 500 ms).
void BM_dashboard_refresh_with_tray_polling(benchmark::State& state) {
  HostedApp& h = hosted();
  taviscor::bench::keep_live_fresh();
  PageSocket dashboard(h.origin, h.cookie, h.tickets[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> tray_polls{0};
  std::thread tray([&] {
    PageSocket socket(h.origin, h.cookie, h.tickets[1]);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      socket.invoke("get_tray_window_view", "{}");
      tray_polls.fetch_add(1);
      next += std::chrono::milliseconds(500);
      std::this_thread::sleep_until(next);
    }
  });
  const std::vector<std::pair<std::string, std::string>> refresh = {{"get_dashboard_page_view", "{}"},
                                                                    {"get_policies_page_view", "{}"}};
  // 200 refreshes whatever one takes, so that the p99 is not the maximum;
  // the first warms the caches.
  dashboard.invoke_all(refresh);
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const auto start = std::chrono::steady_clock::now();
      dashboard.invoke_all(refresh);
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["p50_ms"] = taviscor::bench::percentile(samples, 0.50);
  state.counters["p99_ms"] = taviscor::bench::percentile(samples, 0.99);
  state.counters["max_ms"] = taviscor::bench::percentile(samples, 1.0);
  stop.store(true);
  tray.join();
  state.counters["tray_polls"] = tray_polls.load();
}
BENCHMARK(BM_dashboard_refresh_with_tray_polling)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
