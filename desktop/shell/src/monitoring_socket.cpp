// The monitoring socket with what it uses from the application: the store,
// the pages' events and windows, telemetry's run statistics and the proxy's
// stop.

#include <filesystem>

#include "proxy_control.hpp"
#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/shell/app_services.hpp"
#include "taviscor/desktop/shell/pipeline_adapters.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"

namespace taviscor::desktop {
namespace {

using platform::webview::AppHandle;

// The proxy's stop path for the forced stop, with the mode the proxy was
// started with when one is held.
asio::awaitable<void> stop_proxy_through_lifecycle(std::shared_ptr<ProxyControl> control,
                                                   config::ProxyMode mode) {
  if (!control) co_return;
  co_await control->lifecycle->stop_proxy_from_app(control->lifecycle->started_mode().value_or(mode));
}

}  // namespace

void start_monitoring_socket(const AppHandle& app, const std::shared_ptr<AppServices>& services,
                             const std::filesystem::path& socket) {
  auto monitoring = std::make_shared<monitoring::MonitoringServices>();
  monitoring->runtime = services->runtime;
  // The record keeps the environment for the life of the process; nothing
  // here holds the record itself.
  monitoring->env = services->env.get();
  if (auto store = services->store.get()) monitoring->store = store->store;
  monitoring->emit = [app](std::string_view event, nlohmann::ordered_json payload) {
    return app.emit(event, std::move(payload)).has_value();
  };
  monitoring->open_popup = [app](monitoring::PopupWindow window) -> std::expected<void, std::string> {
    auto made = app.create_window(popup_window_spec(std::move(window)));
    if (!made) return std::unexpected(made.error().message);
    return {};
  };
  monitoring->record_ai_request = [stats =
                                       services->telemetry_stats](const monitoring::AiRequestSample& sample) {
    telemetry::record_ai_request_sample(*stats, sample.flow_key, sample.blocked, sample.total_latency_ms,
                                        sample.detection_latency_ms, sample.model_latency_ms);
  };
  // The record lives for the process; the hooks reach the lifecycle through it.
  const AppServices* record = services.get();
  monitoring->proxy.stop_proxy_from_app = [record](config::ProxyMode mode) {
    return stop_proxy_through_lifecycle(record->proxy_control.get(), mode);
  };
  monitoring->proxy.started_mode = [record]() -> std::optional<config::ProxyMode> {
    auto control = record->proxy_control.get();
    return control ? control->lifecycle->started_mode() : std::nullopt;
  };
  monitoring->proxy.proxy_stopped = [app, wiring = services->telemetry_wiring()] {
    telemetry::proxy_stopped(app, wiring);
  };
  auto server = monitoring::MonitoringServer::open(monitoring, socket);
  if (!server) {
    monitoring->log(observability::LogLevel::error,
                    std::string(monitoring::kTag) + " Server stopped: " + server.error());
    return;
  }
  // Served until accepting fails, as long as the process lives: the
  // server's tasks hold the application handle, so nothing the application
  // owns may hold the server.
  (*server)->start();
}

}  // namespace taviscor::desktop
