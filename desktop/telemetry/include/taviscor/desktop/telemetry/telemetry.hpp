#pragma once

// What the shell needs of telemetry: the environment switch, the run
// statistics state, and the start-up bootstrap (not built yet).

#include <atomic>
#include <cstdint>
#include <mutex>

#include "taviscor/desktop/enrollment/enrollment.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

struct TelemetryRuntimeConfig {
  bool disabled = false;
  // TAVISCOR_TELEMETRY_DISABLED trimmed and lower-cased is "1", "true",
  // "yes" or "on".
  static TelemetryRuntimeConfig from_env();
};

struct TelemetryStatsState {
  TelemetryStatsState() = default;
  TelemetryStatsState(TelemetryStatsState&&) noexcept {}
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> generation{0};
  std::mutex mutex;
  std::uint64_t requests = 0;  // GUARDED_BY(mutex)
};

namespace telemetry_bootstrap {
// Starts the start-up telemetry task; returns at once.
void spawn_bootstrap(const platform::webview::AppHandle& app, const EnrollmentStatusView& enrollment);
}  // namespace telemetry_bootstrap

}  // namespace taviscor::desktop
