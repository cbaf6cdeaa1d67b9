#pragma once

// What the shell needs of telemetry: the environment switch, the run
// statistics state, the services record the entry registers, the send path
// and the start-up bootstrap.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/telemetry/client.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop::config {
class ConfigState;
}  // namespace taviscor::desktop::config

namespace taviscor::desktop::telemetry {

struct TelemetryRuntimeConfig {
  bool disabled = false;
  // TAVISCOR_TELEMETRY_DISABLED trimmed and lower-cased is "1", "true",
  // "yes" or "on".
  static TelemetryRuntimeConfig from_env();
};

// The statistics of the current proxy run. Lock order: the window start
// alone; the counters, then the seen requests (never the reverse).
struct TelemetryStatsState {
  TelemetryStatsState() = default;
  TelemetryStatsState(TelemetryStatsState&&) noexcept {}

  struct Counters {
    double total_latency_sum = 0;
    double detection_latency_sum = 0;
    double model_latency_sum = 0;
    std::uint32_t requests = 0;
    std::uint32_t blocked = 0;
    std::uint32_t total_latency_samples = 0;
    std::uint32_t detection_latency_samples = 0;
    std::uint32_t model_latency_samples = 0;
  };

  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> generation{0};
  common::Mutex window_mutex;
  std::optional<std::int64_t> window_start_ms TAVISCOR_GUARDED_BY(window_mutex);
  common::Mutex counters_mutex;
  Counters counters TAVISCOR_GUARDED_BY(counters_mutex);
  common::Mutex seen_mutex;
  std::unordered_map<std::string, bool> seen_requests TAVISCOR_GUARDED_BY(seen_mutex);  // key -> blocked
};

struct StatsLoopWake;  // how a stop wakes the statistics loop of its run

// What telemetry runs on, registered once by the entry: the environment,
// where background work goes, and the lock shared by every load-change-save
// of the telemetry files in this process.
struct TelemetryServices {
  platform::Env* env = nullptr;
  // Runs blocking work in the background; returns at once.
  std::function<void(std::function<void()>)> spawn_blocking;
  // Runs the statistics loop of each proxy run as a task, waiting on its
  // timers; null: no statistics loop.
  runtime::Runtime* runtime = nullptr;
  // The service base in development mode; empty: the development server.
  std::string base_url;
  // The application's edition, registered with the device; the entry sets
  // the build's.
  std::string edition_code = "personal";
  std::shared_ptr<std::mutex> file_lock = std::make_shared<std::mutex>();
  // Set once a development run has said that the service is unreachable.
  std::shared_ptr<std::atomic<bool>> unreachable_noted = std::make_shared<std::atomic<bool>>(false);

  common::Mutex stats_loop_mutex;
  // The running loop's.
  std::shared_ptr<telemetry::StatsLoopWake> stats_loop TAVISCOR_GUARDED_BY(stats_loop_mutex);
  std::atomic<int> stats_loops_running{0};  // loops not yet ended (diagnostics, tests)
};

// The states the telemetry paths read, handed in by the shell. A path
// without one of them does what it does when that state is not registered.
struct TelemetryWiring {
  std::shared_ptr<TelemetryServices> services;
  std::shared_ptr<const TelemetryRuntimeConfig> runtime_config;  // null: read from the environment
  std::shared_ptr<const config::ConfigState> settings;
  std::shared_ptr<TelemetryStatsState> stats;
};

// The switch from the environment or-ed with the setting telemetry_enabled.
[[nodiscard]] TelemetryRuntimeConfig effective_config(const TelemetryWiring& wiring);

// Everything one send or bootstrap run needs, resolved from the application
// or built directly by tests.
struct TelemetryContext {
  platform::Env* env = nullptr;
  std::string base_url;  // "/telemetry" and "/register" are appended
  std::function<bool()> disabled;
  std::function<std::expected<std::filesystem::path, std::string>()> state_dir;
  std::string edition_code;
  std::shared_ptr<std::mutex> file_lock = std::make_shared<std::mutex>();
  std::function<void(std::string_view)> log_info;
  std::function<void(std::string_view)> log_error;
  // Development mode: no telemetry service need run beside the application,
  // so a service that cannot be reached is said once, at INFO, for every
  // context sharing `unreachable_noted`, and is no error.
  bool development = false;
  std::shared_ptr<std::atomic<bool>> unreachable_noted = std::make_shared<std::atomic<bool>>(false);
};

// The service base of the run mode: the maker's (over https) in production
// mode; in development mode `services.base_url`, else the development server.
[[nodiscard]] std::string service_base_for(const TelemetryServices& services);

[[nodiscard]] std::optional<TelemetryContext> context_for(const platform::webview::AppHandle& app,
                                                          const TelemetryWiring& wiring);

// Sends `events` through the retry queue with the stored registration,
// re-registering once after an expired anonymous token. Never fails; every
// outcome is silent or one ERROR line.
void send_events(const TelemetryContext& context, std::string_view reason,
                 std::vector<TelemetryEvent> events);

// The device as registration reads it from the enrollment status (the shell
// hands it over): its id, and the organisation it enrolled in, if any.
struct DeviceIdentity {
  std::string device_id;
  std::optional<std::string> clerk_org_id;  // none: registered anonymously
};

// Registration, queue flush and the one-time "initial_setup" event.
void run_bootstrap(const TelemetryContext& context, const DeviceIdentity& device,
                   const std::optional<std::string>& org_device_token);

// ---- Proxy-run statistics ----

// Opens a window when the proxy was not running: the start's "usage_stats"
// event (window 300, one app open). None when it was running already.
[[nodiscard]] std::optional<TelemetryEvent> open_proxy_window(TelemetryStatsState& stats, platform::Env& env,
                                                              const std::string& occurred_at);
// Closes the window of a running proxy: its three events; none when idle.
[[nodiscard]] std::vector<TelemetryEvent> close_proxy_window(TelemetryStatsState& stats, platform::Env& env,
                                                             const std::string& occurred_at);
// The "usage_stats", "ai_request_summary" and "performance_sample" events of
// the window ending at `occurred_at`; the next window starts there.
[[nodiscard]] std::vector<TelemetryEvent> proxy_window_events(TelemetryStatsState& stats, platform::Env& env,
                                                              const std::string& occurred_at);
// Counts one AI request once per window by its trimmed key (an empty key
// counts every time); latencies in milliseconds, used when finite and >= 0.
void record_ai_request_sample(TelemetryStatsState& stats, std::string_view request_key, bool blocked,
                              std::optional<double> total_latency_ms,
                              std::optional<double> detection_latency_ms,
                              std::optional<double> model_latency_ms);

// Hooks for the proxy start and stop paths; each returns at once and never
// fails its caller. Without the statistics state they do nothing. A start
// starts the run's statistics loop (a window every 300 s); a stop ends it at
// once, so no loop outlives its run.
void proxy_started(const platform::webview::AppHandle& app, const TelemetryWiring& wiring);
void proxy_stopped(const platform::webview::AppHandle& app, const TelemetryWiring& wiring);

// Starts the start-up telemetry task; returns at once.
void spawn_bootstrap(const platform::webview::AppHandle& app, const TelemetryWiring& wiring,
                     const DeviceIdentity& device,
                     std::optional<std::string> org_device_token = std::nullopt);

}  // namespace taviscor::desktop::telemetry
