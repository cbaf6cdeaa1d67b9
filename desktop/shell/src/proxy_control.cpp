// The proxy lifecycle as the shell builds and reaches it: its services, the
// hooks into the bootstrap gate, telemetry and the tray icon, and the
// commands and exit paths that call it.

#include "proxy_control.hpp"

#include <charconv>

#include "taviscor/desktop/bootstrap/bootstrap.hpp"
#include "taviscor/desktop/shell/app_runtime.hpp"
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
  if (!text || text->empty()) return kDefaultProxyPort;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value == 0 || value > 65535) {
    observability::log_error("[Startup] TAVISCOR_PROXY_PORT is not a port: " + *text + "; using 8080");
    return kDefaultProxyPort;
  }
  return static_cast<std::uint16_t>(value);
}

void show_protection(const AppHandle& app, bool active) {
  auto tray = app.tray("main");
  if (!tray) return;
  (void)tray->set_icon(platform::webview::Icon{.name = active ? "tray-active" : "tray-idle",
                                               .bytes = active ? tray_active_icon_rgba() : tray_icon_rgba()});
}

}  // namespace

ProxyControl::ProxyControl(const AppHandle& app, std::shared_ptr<platform::Env> program_env)
    : env(std::move(program_env)), helper(*env), launcher(*env) {
  auto proxy = app.state<ProxyState>();
  auto config = app.state<ConfigState>();
  ProxyHooks hooks{
      .bootstrap_gate = [app]() -> std::expected<BootstrapGate, std::string> {
        auto view = resolve_bootstrap_status(app);
        if (!view) return std::unexpected(view.error());
        if (view->stage == BootstrapStage::enrollment) return BootstrapGate::enrollment;
        if (view->stage == BootstrapStage::onboarding) return BootstrapGate::onboarding;
        return BootstrapGate::open;
      },
      .delivery_gate = {},
      .proxy_started = [app] { desktop::proxy_started(app); },
      .proxy_stopped = [app] { desktop::proxy_stopped(app); },
      .show_protection = [app](bool active) { show_protection(app, active); },
  };
  lifecycle = std::make_unique<ProxyLifecycle>(ProxyServices{
      .env = *env,
      .runtime = app_runtime(),
      .helper = helper,
      .sidecars = launcher,
      .clock = clock,
      .paths = app.path(),
      .config = config.get(),
      .state = proxy ? *proxy : ProxyState{},
      .hooks = std::move(hooks),
      .options = {.port = configured_proxy_port(),
                  .production = observability::build_config("taviscor_desktop").production},
  });
  // Kept alive with the lifecycle that points into it.
  config_ = std::move(config);
}

std::shared_ptr<ProxyControl> proxy_control(const AppHandle& app) { return app.state<ProxyControl>(); }

std::vector<std::uint8_t> tray_active_icon_rgba() {
  // A filled disc of radius 13: the ring of the idle image, closed.
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double dx = x - 15.5;
      const double dy = y - 15.5;
      if (dx * dx + dy * dy <= 169) pixels[static_cast<std::size_t>((y * 32 + x) * 4 + 3)] = 255;
    }
  }
  return pixels;
}

}  // namespace taviscor::desktop
