#include "taviscor/desktop/telemetry/telemetry.hpp"

#include "taviscor/common/text.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop {

TelemetryRuntimeConfig TelemetryRuntimeConfig::from_env() {
  auto value = platform::get_env("TAVISCOR_TELEMETRY_DISABLED");
  if (!value) return {};
  std::string text = common::trim(*value);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return {.disabled = text == "1" || text == "true" || text == "yes" || text == "on"};
}

namespace telemetry_bootstrap {

void spawn_bootstrap(const platform::webview::AppHandle& app, const EnrollmentStatusView& enrollment) {
  (void)app;
  (void)enrollment;
  observability::log_info("[Telemetry] the telemetry bootstrap is not built yet");
}

}  // namespace telemetry_bootstrap
}  // namespace taviscor::desktop
