#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>

#include "audit_socket_wiring.hpp"
#include "delivery_wiring.hpp"
#include "enrollment_adapters.hpp"
#include "proxy_control.hpp"
#include "taviscor/desktop/bootstrap/bootstrap.hpp"
#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/enrollment/enrollment.hpp"
#include "taviscor/desktop/pipeline_host/decision_popup.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"
#include "taviscor/observability/crash_reporting.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

#ifndef TAVISCOR_REPO_ROOT
#define TAVISCOR_REPO_ROOT "."
#endif

namespace taviscor::desktop {
namespace fs = std::filesystem;
namespace {

using platform::webview::AppError;
using platform::webview::AppHandle;
using platform::webview::Result;

// The start-up crash-reporting handle lives as long as the process.
std::shared_ptr<observability::Observability>& startup_observability() {
  static auto* handle = new std::shared_ptr<observability::Observability>();
  return *handle;
}

Result<void> stop_with(std::string text) { return std::unexpected(AppError{std::move(text)}); }

// Runs blocking start-up work on the runtime's blocking pool and waits for
// it here, on the main thread.
template <class F>
auto run_and_wait(runtime::Runtime& runtime, F work) {
  std::packaged_task<std::invoke_result_t<F>()> task(std::move(work));
  auto result = task.get_future();
  asio::post(runtime.blocking_pool(), [&task] { task(); });
  return result.get();
}

// The log folder: the delivered one, else the application's. Exported for
// the programs this one starts and kept in the proxy state; the logger gets
// it from the caller. Nothing when no folder can be resolved.
std::optional<std::string> choose_log_directory(const AppHandle& app, const AppServices& services) {
  std::optional<std::string> dir;
  if (auto active = delivery_bridge::current_active_paths(*services.delivery_runtime)) {
    if (auto found = active->paths.find("app_log_dir"); found != active->paths.end()) dir = found->second;
  }
  if (!dir) {
    auto resolved = app.path().app_log_dir();
    if (!resolved) return std::nullopt;
    dir = resolved->string();
  }
  platform::set_env("TAVISCOR_APP_LOG_DIR", *dir);
  if (auto made = services.env->make_dirs(*dir); !made) {
    const std::string reason = std::generic_category().message(made.error().code);
    std::fprintf(stderr, "Failed to create app log dir %s: %s\n", dir->c_str(), reason.c_str());
  }
  services.proxy->app_log_dir->set(*dir);
  return dir;
}

Result<void> announce_enrollment(const AppHandle& app, platform::Env& env,
                                 const enrollment::EnrollmentSettings& settings, bool production) {
  auto dir = enrollment::enrollment_base_dir(app);
  if (!dir) return stop_with(dir.error());
  const fs::path record_path = enrollment::enrollment_record_path(*dir);
  if (!production) {
    if (auto removed = env.remove(record_path); !removed && !removed.error().not_found()) {
      return stop_with("failed to delete enrollment token file: " +
                       std::generic_category().message(removed.error().code));
    }
  }
  // The status the status command and the bootstrap status give too.
  auto view = enrollment::enrollment_status_in(env, *dir, settings);
  if (!view) return stop_with(view.error());
  (void)app.emit("enrollment:state", view->to_json());
  return {};
}

}  // namespace

std::expected<fs::path, std::string> resolve_repo_root() {
  std::error_code ec;
  fs::path root = fs::canonical(TAVISCOR_REPO_ROOT, ec);
  if (ec) return std::unexpected("repo root not found: " + ec.message());
  return root;
}

Result<void> setup_step(const AppHandle& app, const std::shared_ptr<AppServices>& services) {
  const std::shared_ptr<platform::Env>& env = services->env;
  runtime::Runtime& runtime = *services->runtime;
  // The decision pop-ups, on the application's windows and runtime.
  {
    pipeline_host::DecisionPopupOptions options;
    options.app = app;
    options.runtime = &runtime;
    auto popups = std::make_shared<pipeline_host::DecisionPopups>(std::move(options));
    app.manage_shared(popups);
    services->popups.set(std::move(popups));
  }

  // 1. Log directory.
  const std::optional<std::string> log_dir = choose_log_directory(app, *services);

  // 2. Crash reporting.
  auto reporting = observability::Observability::init(observability::startup_runtime_context("startup"),
                                                      observability::builtin_crash_dsn());
  if (!reporting) {
    const observability::ErrorEnvelope envelope =
        observability::build_startup_error("startup", "desktop.startup.observability_init_failed",
                                           "Failed to initialize application diagnostics", reporting.error());
    observability::log_error("[Startup][" + envelope.code + "] " + envelope.message);
    return stop_with(envelope.code + ": " + envelope.message);
  }
  auto& handle = startup_observability();
  handle = std::make_shared<observability::Observability>(std::move(*reporting));

  // 3. Logger.
  observability::configure_logger("taviscor_desktop", env, log_dir);
  const bool production = observability::build_config("taviscor_desktop").production;
  observability::log_info(std::string("Starting Taviscor Desktop in ") + (production ? "PROD" : "DEV") +
                          " mode");

  // 4. Panic hook.
  const bool installed =
      observability::Observability::install_panic_hook(*handle, "startup", "desktop.panic");
  observability::log_info(std::string("[Startup] Desktop panic hook ") +
                          (installed ? "installed" : "not installed") + "!");

  // 5. Menu-bar application.
  app.set_activation_policy(platform::webview::ActivationPolicy::accessory);
  app.set_dock_visibility(false);

  // 6. Store.
  {
    std::optional<observability::ErrorEnvelope> failure;
    auto data_dir = app.path().app_data_dir();
    if (!data_dir) {
      failure = observability::build_startup_error("desktop.startup.app_data_dir_unavailable",
                                                   "Failed to resolve application data directory",
                                                   data_dir.error().message);
    } else {
      const fs::path database = *data_dir / "taviscor.db";
      failure = run_and_wait(runtime, [&] { return store_state::initialize_store_state(app, database); });
    }
    // The store the step registered, for the commands and servers.
    if (!failure) services->store.set(app.state<store_state::StoreState>());
    if (failure) {
      observability::report_startup_failure(handle.get(), *failure);
      return stop_with(failure->code + ": " + failure->message);
    }
  }

  // 7. Tray window.
  if (auto window = app.get_window(kTrayWindowLabel)) {
    (void)window->set_shadow(true);
    (void)window->show();
  }

  // 8. Enrollment.
  if (auto announced = announce_enrollment(app, *env, services->enrollment, production); !announced)
    return announced;

  // 9. Bootstrap stage.
  auto state = run_and_wait(runtime, [&] { return resolve_bootstrap_state(app, *services); });
  if (!state) return stop_with(state.error());
  bootstrap::emit_bootstrap_state(app, state->view);
  if (state->view.stage == bootstrap::BootstrapStage::delivery) {
    telemetry::spawn_bootstrap(app, services->telemetry_wiring(), device_identity_of(state->enrollment));
    delivery_bridge::spawn_delivery_bootstrap_once(make_delivery_host(app, *services), handle);
  } else if (state->view.stage == bootstrap::BootstrapStage::enrollment) {
    observability::log_info("[Startup] waiting for enterprise enrollment before delivery bootstrap");
  } else {
    observability::log_info("[Startup] waiting for onboarding before delivery bootstrap");
  }

  // 10. Rendezvous secret, kept where the proxy lifecycle (built here) and
  // the audit path find it.
  {
    auto control = std::make_shared<ProxyControl>(app, *services);
    proxy::secure_rendezvous_secret(*env, control->helper, *services->proxy, production);
    services->proxy_control.set(std::move(control));
  }
  apply_development_rendezvous_secret(*services, production);

  // 11 and 12. Socket paths and servers.
  if (auto data_dir = app.path().app_data_dir()) {
    const fs::path monitoring = *data_dir / "monitoring_ingest.sock";
    const fs::path audit = *data_dir / "audit_ingest.sock";
    const fs::path policy = *data_dir / "policy_control.sock";
    platform::set_env("TAVISCOR_MONITORING_SOCKET_PATH", monitoring.string());
    platform::set_env("TAVISCOR_AUDIT_SOCKET_PATH", audit.string());
    platform::set_env("TAVISCOR_POLICY_SOCKET_PATH", policy.string());
    start_monitoring_socket(app, services, monitoring);
    start_audit_socket(*services, audit, production);
    start_policy_control(*services, policy);
  }

  // 13. Tray icon.
  auto tray = app.create_tray(platform::webview::TraySpec{
      .id = "main",
      .icon = platform::webview::Icon{.name = "tray-idle", .bytes = tray_icon_rgba()},
      .icon_as_template = false,
      .menu = {platform::webview::MenuItem{.id = "quit", .text = "Quit", .enabled = true}},
      .show_menu_on_left_click = false,
      .on_tray_event = on_tray_event,
      .on_menu_event = [services](
                           const AppHandle& tray_app,
                           const std::string& item_id) { on_menu_event(tray_app, *services, item_id); },
  });
  if (!tray) return stop_with(tray.error().message);

  // 14. Configuration.
  config::AppConfig config =
      run_and_wait(runtime, [&] { return config::load_app_config(services->store.get().get()); });
  services->config->set(std::move(config));
  start_development_pipeline(*services, app.path(), production);

  // 15. Signal task.
  start_signal_task(app, services);
  observability::log_info("[Startup] Setup complete");
  return {};
}

namespace {

// A 32 by 32 RGBA image: opaque black pixels whose distance from the centre
// lies between `inner_radius` and 13, transparent ones elsewhere.
std::vector<std::uint8_t> tray_ring_rgba(double inner_radius) {
  std::vector<std::uint8_t> pixels(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double dx = x - 15.5;
      const double dy = y - 15.5;
      const double r2 = dx * dx + dy * dy;
      if (r2 >= inner_radius * inner_radius && r2 <= 169)
        pixels[static_cast<std::size_t>((y * 32 + x) * 4 + 3)] = 255;
    }
  }
  return pixels;
}

}  // namespace

// A ring between radius 9 and 13 around the centre.
std::vector<std::uint8_t> tray_icon_rgba() { return tray_ring_rgba(9); }

// The ring of the idle image, closed: a filled disc of radius 13.
std::vector<std::uint8_t> tray_active_icon_rgba() { return tray_ring_rgba(0); }

}  // namespace taviscor::desktop
