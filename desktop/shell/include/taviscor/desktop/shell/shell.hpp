#pragma once

// The application shell: the command dispatcher, windows, tray, run events,
// the signal task, the setup step and the entry.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/bootstrap/bootstrap.hpp"
#include "taviscor/desktop/enrollment/enrollment.hpp"
#include "taviscor/desktop/shell/app_services.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

namespace policy_control {
struct PolicyCommandServices;
}  // namespace policy_control

// --- commands --------------------------------------------------------------

enum class CommandRun { inline_on_main, task };

// Whether `name` is one of the application's commands, and how it runs.
std::optional<CommandRun> command_kind(std::string_view name);
// Every command name, in the order of the contract.
const std::vector<std::string_view>& command_names();

// One argument of a command: its camelCase key and, for an object argument,
// the snake_case members the command reads inside it (empty: any value).
struct CommandArgument {
  std::string_view key;
  std::vector<std::string_view> members;
};

// The arguments `name` takes, for the commands that declare them (every
// command the pages call); nullptr for a command that does not.
[[nodiscard]] const std::vector<CommandArgument>* command_arguments(std::string_view name);

// `args` with only the keys `name` declares, so that a handler reads nothing
// its declaration leaves out; unchanged for an undeclared command or a value
// that is not an object (the handler answers that one).
[[nodiscard]] nlohmann::json keep_declared_arguments(std::string_view name, nlohmann::json args);

// The command table as JSON, for the pages' check of their command layer:
// {"commands": {name: {"run": "inline_on_main" | "task",
//                      "arguments": {key: [member, ...]} or null}}}.
[[nodiscard]] nlohmann::ordered_json command_table_json();

// The invoke handler: takes the call when its name is a command and answers
// it (inline, or when its task ends, which keeps `services` alive); gives
// other names back.
bool dispatch_command(const std::shared_ptr<AppServices>& services, const platform::webview::AppHandle& app,
                      platform::webview::CommandCall& call);

// The policy commands run with the store, the policy control server and the
// telemetry hook of the application.
using PolicyCommandAnswer = std::expected<nlohmann::ordered_json, std::string>;
using PolicyCommand = PolicyCommandAnswer (*)(const policy_control::PolicyCommandServices&,
                                              const platform::webview::CommandCall&);
[[nodiscard]] PolicyCommandAnswer run_policy_command(const AppServices& services,
                                                     const platform::webview::AppHandle& app,
                                                     const platform::webview::CommandCall& call,
                                                     PolicyCommand command);

// The enrollment of this device into the organisation of a sign-in: the
// status it now has, and the organisation's device token for telemetry.
struct EnrollmentCompletion {
  enrollment::EnrollmentStatusView view;
  std::string device_token;  // a credential: never logged or reported
};

// Registers the device at `register_url` (only over https when
// `https_only`: the session token is a credential) with the sign-in session
// and saves the enrollment record; a failure of the enrollment folder or
// device id is storage_unavailable. Nothing is saved on failure. Blocks.
[[nodiscard]] std::expected<EnrollmentCompletion, enrollment::EnrollmentError>
complete_enterprise_enrollment_with_store(const platform::webview::AppHandle& app,
                                          const AppServices& services, const std::string& register_url,
                                          bool https_only, const std::string& session_token,
                                          const std::string& org_id);

// --- windows, tray, run events ---------------------------------------------

inline constexpr const char* kTrayWindowLabel = "main";
inline constexpr const char* kDashboardWindowLabel = "desktop";

struct DashboardArgs {
  std::optional<std::string> page;
  std::optional<std::string> selected_audit_id;
  std::optional<std::string> selected_live_id;
  std::optional<std::string> selected_preview_type;
  std::optional<std::string> selected_preview_id;
  bool any() const;

  // Each argument with the name the pages give it, in this order: the
  // command's arguments, the dashboard's address and its navigation event
  // all read this one table.
  struct Field {
    const char* key;
    std::optional<std::string> DashboardArgs::* member;
  };
  static constexpr Field kFields[] = {
      {"page", &DashboardArgs::page},
      {"selectedAuditId", &DashboardArgs::selected_audit_id},
      {"selectedLiveId", &DashboardArgs::selected_live_id},
      {"selectedPreviewType", &DashboardArgs::selected_preview_type},
      {"selectedPreviewId", &DashboardArgs::selected_preview_id},
  };
};

// "desktop.html", plus "?" and the given arguments form-urlencoded in order.
std::string dashboard_url(const DashboardArgs& args);

// Opens or reuses the dashboard; answers null or an error text. Blocks.
[[nodiscard]] std::expected<void, std::string> open_desktop_window(const platform::webview::AppHandle& app,
                                                                   const AppServices& services,
                                                                   const DashboardArgs& args);
void show_or_focus_tray_window(const platform::webview::AppHandle& app);
void on_tray_event(const platform::webview::AppHandle& app, const platform::webview::TrayEvent& event);
void on_menu_event(const platform::webview::AppHandle& app, const AppServices& services,
                   const std::string& item_id);
void on_run_event(const platform::webview::AppHandle& app, const AppServices& services,
                  platform::webview::RunEvent& event);

// Logs the shutdown, runs the emergency clean-up (with the mode a running
// proxy was started with, else `mode`, else the configured proxy mode),
// stores the audits already answered (a few seconds at most) and ends the
// loop with status 0. Blocks until all that is done.
void shut_down(const platform::webview::AppHandle& app, const AppServices& services,
               std::string_view log_line, std::optional<config::ProxyMode> mode = std::nullopt);

// The same from a task or the blocking pool: cleans up there and ends the
// loop from the main thread.
void shut_down_from_task(platform::webview::AppHandle app, std::shared_ptr<AppServices> services,
                         std::string_view log_line, std::optional<config::ProxyMode> mode = std::nullopt);

// Starts the signal task for SIGTERM and SIGINT on the runtime.
void start_signal_task(const platform::webview::AppHandle& app, std::shared_ptr<AppServices> services);

// The bootstrap status from the record's environment, store and delivery
// state, with the enrollment status it was computed from (the device
// telemetry's bootstrap registers). Blocks.
struct BootstrapState {
  bootstrap::BootstrapStatusView view;
  enrollment::EnrollmentStatusView enrollment;
};
[[nodiscard]] std::expected<BootstrapState, std::string> resolve_bootstrap_state(
    const platform::webview::AppHandle& app, const AppServices& services);
// The same, its view alone.
[[nodiscard]] std::expected<bootstrap::BootstrapStatusView, std::string> resolve_bootstrap_status(
    const platform::webview::AppHandle& app, const AppServices& services);

// --- start-up ---------------------------------------------------------------

// Hands the policy control server the store and opens its socket; a failure
// is logged and start-up goes on.
void start_policy_control(const AppServices& services, const std::filesystem::path& socket);

// The ordered start-up routine, run once on the main thread, on the
// record's environment (the logger keeps it alive); it fills the record's
// pop-ups and store.
[[nodiscard]] platform::webview::Result<void> setup_step(const platform::webview::AppHandle& app,
                                                         const std::shared_ptr<AppServices>& services);

// Opens the monitoring socket at `socket` (its "Listening on" line is
// written before this returns) and starts serving it; a set-up failure is
// logged as the stopped server's line.
void start_monitoring_socket(const platform::webview::AppHandle& app,
                             const std::shared_ptr<AppServices>& services,
                             const std::filesystem::path& socket);

// The repository root of a development build.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_repo_root();

// The process entry with the build's enrollment settings; returns the
// exit status.
int run_desktop(enrollment::EnrollmentSettings enrollment);

// The built-in 32 by 32 RGBA tray images (4096 bytes): idle, and of active
// protection.
std::vector<std::uint8_t> tray_icon_rgba();
std::vector<std::uint8_t> tray_active_icon_rgba();

}  // namespace taviscor::desktop
