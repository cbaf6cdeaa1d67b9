// Proxy-run statistics: the windows of a run, their samples and events, and
// the hooks of the proxy's start and stop that open and close them.

#include "taviscor/desktop/telemetry/telemetry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/runtime/sync.hpp"

#include "taviscor/common/text.hpp"
#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop::telemetry {
namespace {

// Window length announced by the opening event, and the fallback when a closing time cannot be
// parsed. It has to match kStatsLoopInterval below, which is a separate constant.
constexpr std::uint32_t kStatsWindowSeconds = 300;

// Rejects missing, infinite, NaN and negative values; a single NaN added to a sum would spoil the
// average of the whole window.
bool usable_latency(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value >= 0;  // -0.0 >= 0 holds
}

// Each latency has its own sample count, so a request without a model latency does not pull that
// average down: 100 ms, 300 ms and one missing value average to 400 / 2 = 200 ms. Takes
// counters_mutex itself, so the caller must not hold it.
void count_sample(TelemetryStatsState& stats, bool blocked, std::optional<double> total,
                  std::optional<double> detection, std::optional<double> model) {
  // Samples that arrive outside a run are dropped.
  if (!stats.running.load()) return;
  common::MutexLock guard(stats.counters_mutex);
  auto& c = stats.counters;
  c.requests += 1;
  if (blocked) c.blocked += 1;
  if (usable_latency(total)) c.total_latency_sum += *total, c.total_latency_samples += 1;
  if (usable_latency(detection)) c.detection_latency_sum += *detection, c.detection_latency_samples += 1;
  if (usable_latency(model)) c.model_latency_sum += *model, c.model_latency_samples += 1;
}

// An empty window yields 0 rather than the NaN of a division 0.0 / 0.
double average(double sum, std::uint32_t samples) { return samples == 0 ? 0.0 : sum / samples; }

}  // namespace

// Begins a run and returns its opening event. The exchange lets only one of several simultaneous
// starts through; the others get nothing and leave the running window alone.
std::optional<TelemetryEvent> open_proxy_window(TelemetryStatsState& stats, platform::Env& env,
                                                const std::string& occurred_at) {
  if (stats.running.exchange(true)) return std::nullopt;
  // A fresh number per run lets a loop left over from an earlier run notice that it is outdated.
  stats.generation.fetch_add(1);
  {
    common::MutexLock guard(stats.window_mutex);
    // A time that cannot be parsed leaves the start empty, and the next window is then reported as
    // 1 second.
    stats.window_start_ms = parse_rfc3339_millis(occurred_at);
  }
  {
    // Both locks are held together so that the counts and the keys behind them are reset as one.
    // The order, counters before seen keys, is the same in proxy_window_events.
    common::MutexLock guard(stats.counters_mutex);
    stats.counters = {};
    common::MutexLock seen(stats.seen_mutex);
    stats.seen_requests.clear();
  }
  return make_event(env, occurred_at, "usage_stats",
                    to_json(UsageStatsPayload{kStatsWindowSeconds, 1, kStatsWindowSeconds}));
}

// Only the call that actually ends the run gets events; a repeated stop returns an empty list. The
// flag falls before the counters are collected, so samples that arrive later are turned away.
std::vector<TelemetryEvent> close_proxy_window(TelemetryStatsState& stats, platform::Env& env,
                                               const std::string& occurred_at) {
  if (!stats.running.exchange(false)) return {};
  return proxy_window_events(stats, env, occurred_at);
}

// Reports the time since the last window as three events and starts the next window. It does not
// check the running flag, because close_proxy_window has already cleared it when calling here.
std::vector<TelemetryEvent> proxy_window_events(TelemetryStatsState& stats, platform::Env& env,
                                                const std::string& occurred_at) {
  std::uint32_t window = kStatsWindowSeconds;
  if (auto now = parse_rfc3339_millis(occurred_at)) {
    common::MutexLock guard(stats.window_mutex);
    if (!stats.window_start_ms) {
      window = 1;
    } else {
      std::int64_t elapsed = 0;
      // Timestamps far apart can overflow the subtraction. The result is then clamped by
      // direction: an earlier time ends in the 1-second case, a later one in the upper cap.
      if (__builtin_sub_overflow(*now, *stats.window_start_ms, &elapsed)) {
        elapsed = *now < *stats.window_start_ms ? std::numeric_limits<std::int64_t>::min()
                                                : std::numeric_limits<std::int64_t>::max();
      }
      // Covers a clock that was set back as well as very short windows, so a measured window is
      // never 0 seconds.
      if (elapsed <= 1000) {
        window = 1;
      } else {
        // Rounds up to whole seconds: 1,001 ms gives 2,000 / 1,000 = 2, and 300,000 ms gives
        // 300,999 / 1,000 = 300.
        const std::uint64_t seconds = (static_cast<std::uint64_t>(elapsed) + 999) / 1000;
        window = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, 0xFFFFFFFFu));
      }
    }
    // The next window starts where this one ends, even when the clock went back.
    stats.window_start_ms = *now;
  }
  TelemetryStatsState::Counters counters;
  {
    common::MutexLock guard(stats.counters_mutex);
    // Collecting and resetting happen under one lock, so no sample is counted in two windows. As
    // the keys are cleared too, a request reported again later counts as new in the next window.
    counters = std::exchange(stats.counters, {});
    common::MutexLock seen(stats.seen_mutex);
    stats.seen_requests.clear();
  }
  std::vector<TelemetryEvent> events;
  events.push_back(
      make_event(env, occurred_at, "usage_stats", to_json(UsageStatsPayload{window, 0, window})));
  events.push_back(make_event(env, occurred_at, "ai_request_summary",
                              to_json(AiRequestSummaryPayload{window, counters.requests, counters.blocked})));
  // sample_count covers total latencies only; the other two averages divide by their own counts,
  // which may differ.
  events.push_back(make_event(
      env, occurred_at, "performance_sample",
      to_json(PerformanceSamplePayload{
          .sample_window_seconds = window,
          .sample_count = counters.total_latency_samples,
          .avg_total_latency_ms = average(counters.total_latency_sum, counters.total_latency_samples),
          .avg_detection_latency_ms =
              average(counters.detection_latency_sum, counters.detection_latency_samples),
          .avg_model_latency_ms = average(counters.model_latency_sum, counters.model_latency_samples)})));
  return events;
}

// Counts a request once per window by its trimmed key. Later reports of the same key can only
// raise the blocked count, and only once: allowed, blocked, blocked gives 1 request and 1 blocked.
// Their latencies are ignored.
void record_ai_request_sample(TelemetryStatsState& stats, std::string_view request_key, bool blocked,
                              std::optional<double> total_latency_ms,
                              std::optional<double> detection_latency_ms,
                              std::optional<double> model_latency_ms) {
  const std::string key = common::trim(request_key);
  // Without a key, repeats cannot be told apart, so every call counts as a request.
  if (key.empty()) {
    count_sample(stats, blocked, total_latency_ms, detection_latency_ms, model_latency_ms);
    return;
  }
  if (!stats.running.load()) return;
  bool first_seen = false;
  bool newly_blocked = false;
  {
    common::MutexLock seen(stats.seen_mutex);
    // An existing entry is left as it is; its value remembers whether the request was already
    // counted as blocked.
    auto [at, inserted] = stats.seen_requests.try_emplace(key, blocked);
    first_seen = inserted;
    if (!inserted && blocked && !at->second) {
      at->second = true;
      newly_blocked = true;
    }
  }
  // Counted after the seen-requests lock is let go: the window builder takes
  // the counters lock first.
  if (first_seen) {
    count_sample(stats, blocked, total_latency_ms, detection_latency_ms, model_latency_ms);
    return;
  }
  if (newly_blocked && stats.running.load()) {
    common::MutexLock guard(stats.counters_mutex);
    // The window may have been rolled over since the seen lock was released, leaving fresh
    // counters without this request. The check keeps blocked from exceeding requests.
    if (stats.counters.blocked < stats.counters.requests) stats.counters.blocked += 1;
  }
}

// Signal from proxy_stopped to the loop of one run. Both sides hold it by shared pointer, so it
// stays valid whichever lets go first.
struct StatsLoopWake {
  explicit StatsLoopWake(asio::any_io_executor executor) : stopped(std::move(executor)) {}
  runtime::OneShot<bool> stopped;
};

namespace {

constexpr std::chrono::seconds kStatsLoopInterval{300};

// Hands the events to the blocking pool and returns at once. The job owns its context, reason and
// events, as it may run after the caller is gone. An empty list, which a repeated stop produces,
// starts no job.
void spawn_send(const platform::webview::AppHandle& app, const TelemetryWiring& wiring, std::string reason,
                std::vector<telemetry::TelemetryEvent> events) {
  const auto& services = wiring.services;
  auto context = telemetry::context_for(app, wiring);
  if (!services || !services->spawn_blocking || !context || events.empty()) return;
  services->spawn_blocking([context = std::move(*context), reason = std::move(reason),
                            events = std::move(events)] { telemetry::send_events(context, reason, events); });
}

// Every 300 s of a run: close the window and send it, until the run of
// `generation` ends. A task waiting on a timer, not a blocking thread: a stop
// wakes it at once, and only the sends take the blocking pool.
asio::awaitable<void> run_stats_loop(platform::webview::AppHandle app, TelemetryWiring wiring,
                                     std::uint64_t generation,
                                     std::shared_ptr<telemetry::StatsLoopWake> wake) {
  // Refers into the coroutine's own copy of the wiring, so it does not depend on the caller of
  // proxy_started, which returns while the loop is still running.
  TelemetryServices& services = *wiring.services;
  // Lowers the count on every way out of the loop, exceptions included; proxy_started raised it
  // beforehand.
  struct Running {
    std::atomic<int>& count;
    ~Running() { count.fetch_sub(1); }
  } running{services.stats_loops_running};
  for (;;) {
    // An empty result means the interval passed without a stop.
    auto waiting = runtime::with_timeout(wake->stopped.get(), kStatsLoopInterval);
    const auto woken = co_await std::move(waiting);
    if (woken) co_return;  // the run stopped
    const auto& stats = wiring.stats;
    // The running flag alone is not enough: after a quick stop and start it is true again, and two
    // loops would then share one window.
    if (!stats || stats->generation.load() != generation) co_return;
    const std::string now = telemetry::rfc3339_millis(services.env->wall_clock().now());
    if (!stats->running.load()) co_return;
    auto events = telemetry::proxy_window_events(*stats, *services.env, now);
    auto context = telemetry::context_for(app, wiring);
    if (!context) continue;
    // The next window's wait starts once this one is sent.
    auto sending =
        services.runtime->run_blocking([context = std::move(*context), events = std::move(events)]() mutable {
          telemetry::send_events(context, "proxy_stats", std::move(events));
        });
    co_await std::move(sending);
  }
}

}  // namespace

// Opens the window, sends the opening event and starts the periodic loop. When a run is already
// open it does none of the three.
void proxy_started(const platform::webview::AppHandle& app, const TelemetryWiring& wiring) {
  const auto& stats = wiring.stats;
  const auto& services = wiring.services;
  if (!stats || !services || !services->env) return;
  const std::string now = telemetry::rfc3339_millis(services->env->wall_clock().now());
  auto opened = telemetry::open_proxy_window(*stats, *services->env, now);
  if (!opened) return;
  spawn_send(app, wiring, "proxy_start", {std::move(*opened)});
  const std::uint64_t generation = stats->generation.load();
  // Without a runtime there are no periodic windows, though a later proxy_stopped can still close
  // the run and send its events.
  if (services->runtime == nullptr) return;
  auto wake = std::make_shared<telemetry::StatsLoopWake>(services->runtime->executor());
  {
    common::MutexLock lock(services->stats_loop_mutex);
    // Published before the loop is spawned, so a stop can find the signal even if the loop has not
    // begun to wait.
    services->stats_loop = wake;
  }
  // Raised before the spawn because the loop only lowers it; the other order could let the count
  // drop below zero.
  services->stats_loops_running.fetch_add(1);
  services->runtime->spawn("telemetry statistics loop",
                           run_stats_loop(app, wiring, generation, std::move(wake)));
}

void proxy_stopped(const platform::webview::AppHandle& app, const TelemetryWiring& wiring) {
  const auto& stats = wiring.stats;
  const auto& services = wiring.services;
  if (!stats || !services || !services->env) return;
  const std::string now = telemetry::rfc3339_millis(services->env->wall_clock().now());
  // The run is closed before the loop is woken, so the final window is collected here and not by
  // the loop.
  spawn_send(app, wiring, "proxy_stop", telemetry::close_proxy_window(*stats, *services->env, now));
  std::shared_ptr<telemetry::StatsLoopWake> wake;
  {
    common::MutexLock lock(services->stats_loop_mutex);
    // Taking the pointer out makes a second stop find nothing, so the signal is set once per run.
    // It is set after the lock is released.
    wake = std::exchange(services->stats_loop, nullptr);
  }
  if (wake) wake->stopped.set(true);
}

}  // namespace taviscor::desktop::telemetry
