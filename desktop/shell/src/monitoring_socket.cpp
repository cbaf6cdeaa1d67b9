// The monitoring socket with what it uses from the application: the store,
// the pages' events and windows, telemetry's run statistics and the proxy's
// stop.

#include <filesystem>

#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/shell/app_runtime.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"

namespace taviscor::desktop {
namespace {

using platform::webview::AppHandle;

// The proxy's stop for the forced stop: the clean-up for the mode, on the
// blocking pool (it runs the helper's commands and waits for them).
asio::awaitable<void> stop_proxy_with_cleanup(ProxyState proxy, std::string mode) {
  auto cleaning = app_runtime().run_blocking(
      [proxy = std::move(proxy), mode = std::move(mode)] { emergency_cleanup(platform::default_env(), proxy, mode); });
  co_await std::move(cleaning);
}

}  // namespace

void start_monitoring_socket(const AppHandle& app, const std::filesystem::path& socket) {
  auto services = std::make_shared<monitoring::MonitoringServices>();
  services->runtime = &app_runtime();
  services->env = &platform::default_env();
  if (auto store = app.state<StoreState>()) services->store = store->store;
  services->emit = [app](std::string_view event, nlohmann::ordered_json payload) {
    return app.emit(event, std::move(payload)).has_value();
  };
  services->open_window = [app](platform::webview::WindowSpec spec) -> std::expected<void, std::string> {
    auto made = app.create_window(std::move(spec));
    if (!made) return std::unexpected(made.error().message);
    return {};
  };
  if (auto stats = app.state<TelemetryStatsState>()) {
    services->record_ai_request = [stats](const monitoring::AiRequestSample& sample) {
      telemetry::record_ai_request_sample(*stats, sample.flow_key, sample.blocked, sample.total_latency_ms,
                                          sample.detection_latency_ms, sample.model_latency_ms);
    };
  }
  if (auto proxy = app.state<ProxyState>()) {
    services->proxy.stop_proxy_from_app = [proxy = *proxy](std::string mode) {
      return stop_proxy_with_cleanup(proxy, std::move(mode));
    };
    services->proxy.started_mode = [app]() -> std::optional<std::string> { return get_proxy_mode_from_config(app); };
    services->proxy.proxy_stopped = [app] { proxy_stopped(app); };
  }
  auto server = monitoring::MonitoringServer::open(services, socket);
  if (!server) {
    services->log(observability::LogLevel::error,
                  std::string(monitoring::kTag) + " Server stopped: " + server.error());
    return;
  }
  (*server)->start();
}

}  // namespace taviscor::desktop
