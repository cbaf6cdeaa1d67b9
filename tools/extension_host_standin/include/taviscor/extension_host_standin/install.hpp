#pragma once

// The stand-in for the extension host app `Taviscor`, installed into a
// simulated root (platform/sim_macos) where the helper looks for the app. It
// answers the app's command line ("--start-proxy", "--stop-proxy") with the
// behaviour a test chooses, and records each run:
//
//   auto exe = install_extension_host_standin(root, {});   // in the desktop bundle
//   set_standin_behaviour(root, {{"start", "hang"}});
//   ... the helper runs StartExtensionProxy ...
//   auto runs = read_standin_runs(root);   // args, monitoring socket path
//
// Behaviours (the "start" and "stop" members of the behaviour file; missing:
// "succeed"):
//   "succeed"  prints "Proxy started" / "Proxy stopped", exits 0
//   "approve"  prints the user-approval line, waits "approval_ms" (200), then succeeds
//   "deny"     prints the approval line, then the failed-request line, exits 1
//   "hang"     prints the approval line and waits for ever (no answer from the user)
//   "crash"    prints nothing and ends by SIGABRT (no core file)
//   "fail"     prints "line" (or the app's save-failure line), exits 1
//   "silent"   prints nothing, exits 1
//   "no_extension"  prints "Failed to find any system extensions" on standard error, exits 1

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace taviscor::extension_host_standin {

struct InstallOptions {
  // Inside "Taviscor Desktop.app" (what a production helper looks for), or
  // as a standalone "Taviscor.app" (development).
  bool in_desktop_bundle = true;
  // The folder that gets the app, as a path of the simulated Mac.
  std::string applications_dir = "/Applications";
  // The desktop bundle's identifier written into its Info.plist.
  std::string bundle_id = "com.taviscor.desktop";
  // Where in the desktop bundle: "Contents/Resources/resources/Taviscor.app"
  // when true, else "Contents/Resources/Taviscor.app".
  bool under_resources_folder = true;
  // The stand-in program; empty: the one built beside this library.
  std::filesystem::path program;
};

// Installs the app and gives the executable's path on the simulated Mac.
[[nodiscard]] std::expected<std::string, std::string> install_extension_host_standin(
    const std::filesystem::path& root, const InstallOptions& options);

// The folder under the root where the stand-in keeps its files.
std::filesystem::path standin_state_dir(const std::filesystem::path& root);

// Replaces the behaviour file ({"start": ..., "stop": ..., "line": ..., "approval_ms": ...}).
[[nodiscard]] std::expected<void, std::string> set_standin_behaviour(const std::filesystem::path& root,
                                                                     const nlohmann::json& behaviour);

// Every run so far, oldest first: {"args": [...], "monitoring_socket_path":
// text or null, "session": text or null, "uid": text or null, "behaviour": ...}.
[[nodiscard]] std::vector<nlohmann::json> read_standin_runs(const std::filesystem::path& root);

// The transparent proxy as the stand-in left it: {"running": bool,
// "monitoringSocketPath": text (only when given)}; null before any run.
[[nodiscard]] nlohmann::json read_standin_proxy(const std::filesystem::path& root);

}  // namespace taviscor::extension_host_standin
