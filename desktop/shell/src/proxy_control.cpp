// The proxy lifecycle as the shell builds and reaches it: its services, the
// hooks into the bootstrap gate, telemetry and the tray icon, and the
// commands and exit paths that call it.

#include "proxy_control.hpp"

#include "delivery_wiring.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"

#include <charconv>

#include "taviscor/desktop/bootstrap/bootstrap.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop {
namespace {

using platform::webview::AppHandle;

// TAVISCOR_PROXY_PORT lets a test run the proxy on a free port; 8080 otherwise.
std::uint16_t configured_proxy_port() {
  auto text = platform::get_env("TAVISCOR_PROXY_PORT");
  if (!text || text->empty()) return proxy::kDefaultProxyPort;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value == 0 || value > 65535) {
    observability::log_error("[Startup] TAVISCOR_PROXY_PORT is not a port: " + *text + "; using 8080");
    return proxy::kDefaultProxyPort;
  }
  return static_cast<std::uint16_t>(value);
}

// The delivery gate in the form the proxy declares: its text, unchanged.
asio::awaitable<config::DesktopResult<void>> delivery_ready_for_start(
    std::shared_ptr<const delivery_bridge::DeliveryHost> host) {
  co_return config::with_kind(
      co_await delivery_bridge::ensure_delivery_ready_for_proxy_start(std::move(host)),
      config::DesktopErrorKind::unavailable);
}

void show_protection(const AppHandle& app, bool active) {
  auto tray = app.tray("main");
  if (!tray) return;
  (void)tray->set_icon(platform::webview::Icon{.name = active ? "tray-active" : "tray-idle",
                                               .bytes = active ? tray_active_icon_rgba() : tray_icon_rgba()});
}

}  // namespace

ProxyControl::ProxyControl(const AppHandle& app, const AppServices& services)
    : env(services.env), helper(*env), launcher(*env) {
  // The record lives as long as the process; the hooks point into it.
  const telemetry::TelemetryWiring telemetry = services.telemetry_wiring();
  const auto* record = &services;
  proxy::ProxyHooks hooks{
      .bootstrap_gate = [app, record]() -> config::DesktopResult<proxy::BootstrapGate> {
        auto view = resolve_bootstrap_status(app, *record);
        if (!view) return std::unexpected(config::DesktopError::failed(std::move(view).error()));
        if (view->stage == bootstrap::BootstrapStage::enrollment) return proxy::BootstrapGate::enrollment;
        if (view->stage == bootstrap::BootstrapStage::onboarding) return proxy::BootstrapGate::onboarding;
        return proxy::BootstrapGate::open;
      },
      .delivery_gate = [app, record]() { return delivery_ready_for_start(make_delivery_host(app, *record)); },
      .proxy_started = [app, telemetry] { desktop::telemetry::proxy_started(app, telemetry); },
      .proxy_stopped = [app, telemetry] { desktop::telemetry::proxy_stopped(app, telemetry); },
      .show_protection = [app](bool active) { show_protection(app, active); },
  };
  lifecycle = std::make_unique<proxy::ProxyLifecycle>(proxy::ProxyServices{
      .env = *env,
      .runtime = *services.runtime,
      .helper = helper,
      .sidecars = launcher,
      .clock = clock,
      .paths = app.path(),
      .config = services.config.get(),
      .state = *services.proxy,
      .hooks = std::move(hooks),
      .options = {.port = configured_proxy_port(),
                  .production = observability::build_config("taviscor_desktop").production},
  });
  config_ = services.config;
}

}  // namespace taviscor::desktop
