#include "taviscor/desktop/servers/services.hpp"

#include "taviscor/observability/logger.hpp"

namespace taviscor::desktop {

void spawn_monitoring_ingest_server(const platform::webview::AppHandle&, const std::filesystem::path&) {
  observability::log_info("[MonitoringIngest] the monitoring socket server is not built yet");
}


}  // namespace taviscor::desktop
