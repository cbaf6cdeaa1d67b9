#include <asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "audit_socket_wiring.hpp"
#include "proxy_control.hpp"
#include "taviscor/common/encoding.hpp"
#include "taviscor/desktop/bootstrap/bootstrap.hpp"
#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/observability/logger.hpp"

namespace taviscor::desktop {
namespace {

using platform::webview::ActivationPolicy;
using platform::webview::AppHandle;
using platform::webview::RunEvent;
using platform::webview::RunEventKind;

void bring_installer_to_front(const platform::webview::Window& installer) {
  (void)installer.set_always_on_top(true);
  (void)installer.show();
  (void)installer.set_focus();
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The socket files the application made in its data folder (its servers')
// and had the sidecar make there (the proxy control socket): an ended
// application leaves none behind. Runs after the clean-up killed the
// sidecar; only sockets are removed, never what else a path may hold. The
// servers keep their listeners until the process ends: stopping them here
// would end their tasks while the process is already going down.
void remove_socket_files(const AppHandle& app, const AppServices& services) {
  auto data_dir = app.path().app_data_dir();
  if (!data_dir) return;
  for (const char* name : {"monitoring_ingest.sock", "policy_control.sock", "proxy_control.sock"}) {
    const std::filesystem::path path = *data_dir / name;
    auto info = services.env->stat(path);
    if (!info || info->type != platform::FileType::socket) continue;
    if (auto removed = services.env->remove(path); !removed && !removed.error().not_found()) {
      observability::log_error("[Shutdown] Could not remove " + path.string() + ": " +
                               removed.error().message());
    }
  }
}

}  // namespace

bool DashboardArgs::any() const {
  return std::any_of(std::begin(kFields), std::end(kFields),
                     [this](const Field& field) { return (this->*field.member).has_value(); });
}

std::string dashboard_url(const DashboardArgs& args) {
  std::string url = "desktop.html";
  char separator = '?';
  for (const auto& [key, member] : DashboardArgs::kFields) {
    const std::optional<std::string>& value = args.*member;
    if (!value) continue;
    url += separator;
    url += common::form_urlencode(key) + "=" + common::form_urlencode(*value);
    separator = '&';
  }
  return url;
}

std::expected<void, std::string> open_desktop_window(const AppHandle& app, const AppServices& services,
                                                     const DashboardArgs& args) {
  auto view = resolve_bootstrap_status(app, services);
  if (!view) return std::unexpected(view.error());
  if (view->stage == bootstrap::BootstrapStage::delivery &&
      !delivery_bridge::current_active_paths(*services.delivery_runtime)) {
    (void)delivery_bridge::present_installer_window(app);
    return {};
  }
  const auto& windows = services.windows;
  windows->desktop_mode.store(true);
  app.set_activation_policy(ActivationPolicy::regular);
  app.set_dock_visibility(true);
  app.show();
  if (auto tray_window = app.get_window(kTrayWindowLabel)) (void)tray_window->hide();

  if (auto dashboard = app.get_window(kDashboardWindowLabel)) {
    if (args.any()) {
      nlohmann::ordered_json payload;
      for (const auto& [key, member] : DashboardArgs::kFields) payload[key] = optional_text(args.*member);
      (void)app.emit("desktop:navigate", payload);
    }
    if (auto icon = app.default_window_icon()) (void)dashboard->set_icon(*icon);
    (void)dashboard->show();
    (void)dashboard->set_focus();
    return {};
  }
  auto created = app.create_window(platform::webview::WindowSpec{
      .label = kDashboardWindowLabel,
      .url = dashboard_url(args),
      .title = "Taviscor Dashboard",
      .inner_size = {1320, 860},
      .min_inner_size = platform::webview::Size{1120, 760},
      .resizable = true,
      .visible = false,
  });
  if (!created) {
    windows->desktop_mode.store(false);
    return std::unexpected(created.error().message);
  }
  if (auto icon = app.default_window_icon()) (void)created->set_icon(*icon);
  (void)created->set_focus();
  return {};
}

void show_or_focus_tray_window(const AppHandle& app) {
  auto window = app.get_window(kTrayWindowLabel);
  if (!window) return;
  (void)window->set_shadow(true);
  (void)window->show();
  (void)window->set_focus();
}

void on_tray_event(const AppHandle& app, const platform::webview::TrayEvent& event) {
  if (event.kind != platform::webview::TrayEvent::Kind::click) return;
  if (auto installer = app.get_window(delivery_bridge::kInstallerWindowLabel)) {
    bring_installer_to_front(*installer);
    return;
  }
  show_or_focus_tray_window(app);
}

namespace {

// The clean-up of every normal end (the tray's Quit, exit_app, SIGINT and
// SIGTERM): no new audit requests, the proxy cleaned up for `mode`, the
// audits already answered stored, the socket files gone.
void clean_up_for_exit(const AppHandle& app, const AppServices& services, std::string_view log_line,
                       std::optional<std::string> mode) {
  observability::log_info(log_line);
  stop_audit_socket(services);
  if (auto control = services.proxy_control.get()) {
    control->lifecycle->exit_cleanup_blocking(mode ? *mode
                                                   : proxy::get_proxy_mode_from_config(*services.config));
  }
  // After the clean-up has ended the sidecar; a peer still connected gets
  // no further answer.
  finish_audit_writes(services);
  remove_socket_files(app, services);
}

}  // namespace

void shut_down(const AppHandle& app, const AppServices& services, std::string_view log_line,
               std::optional<std::string> mode) {
  clean_up_for_exit(app, services, log_line, std::move(mode));
  app.exit(0);
}

void shut_down_from_task(AppHandle app, std::shared_ptr<AppServices> services, std::string_view log_line,
                         std::optional<std::string> mode) {
  clean_up_for_exit(app, *services, log_line, std::move(mode));
  // The loop ends from the main thread, which then holds the last
  // references: no other thread is left holding the application while the
  // process ends.
  const AppHandle poster = app;
  if (!poster.post([app = std::move(app), services = std::move(services)] { app.exit(0); })) poster.exit(0);
}

void on_menu_event(const AppHandle& app, const AppServices& services, const std::string& item_id) {
  if (item_id != "quit") return;
  // Runs on the main thread; the clean-up never waits on work posted to it.
  shut_down(app, services, "[Quit] Quit selected, performing emergency cleanup...");
}

void on_run_event(const AppHandle& app, const AppServices& services, RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::close_requested: {
      if (event.label == kTrayWindowLabel) {
        if (auto window = app.get_window(kTrayWindowLabel)) {
          (void)window->hide();
          event.prevent_close();
        }
      } else if (event.label == kDashboardWindowLabel) {
        if (auto window = app.get_window(kDashboardWindowLabel)) {
          (void)window->hide();
          services.windows->desktop_mode.store(false);
          app.set_activation_policy(ActivationPolicy::accessory);
          app.set_dock_visibility(false);
          event.prevent_close();
        }
      }
      return;
    }
    case RunEventKind::reopen: {
      if (auto installer = app.get_window(delivery_bridge::kInstallerWindowLabel)) {
        bring_installer_to_front(*installer);
        return;
      }
      if (services.windows->desktop_mode.load()) {
        if (auto dashboard = app.get_window(kDashboardWindowLabel)) {
          (void)dashboard->show();
          (void)dashboard->set_focus();
        }
        return;
      }
      show_or_focus_tray_window(app);
      return;
    }
    case RunEventKind::exit_requested:
      if (event.exit_code != platform::webview::kRestartExitCode) event.prevent_exit();
      return;
    default:
      return;
  }
}

void start_signal_task(const AppHandle& app, std::shared_ptr<AppServices> services) {
  auto& rt = *services->runtime;
  // Kept for the life of the process: after the first signal, later SIGINT
  // and SIGTERM are absorbed here, so the clean-up runs to its end.
  auto* signals = new asio::signal_set(rt.executor());
  asio::error_code error;
  signals->add(SIGTERM, error);
  if (error) {
    observability::log_error("[Signal] Failed to setup SIGTERM handler");
    return;
  }
  signals->add(SIGINT, error);
  if (error) {
    observability::log_error("[Signal] Failed to setup SIGINT handler");
    return;
  }
  signals->async_wait([app, services](const asio::error_code& failed, int number) {
    if (failed) return;
    const std::string line = number == SIGTERM
                                 ? "[Signal] SIGTERM received, performing emergency cleanup..."
                                 : "[Signal] SIGINT received (Ctrl+C), performing emergency cleanup...";
    // The signal path cleans up in extension mode unless a proxy runs with another.
    asio::post(services->runtime->blocking_pool(), [app, services, line]() mutable {
      shut_down_from_task(std::move(app), std::move(services), line, proxy::kExtensionMode);
    });
  });
}

}  // namespace taviscor::desktop
