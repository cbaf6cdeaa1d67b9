#pragma once

// The simulated Mac: one folder (the simulated root) that stands for the
// machine's file system, with the macOS system tools installed at their macOS
// paths as small launchers of one stand-in program. The machine's state that
// those tools change (network services, packet filter, keychains, launchd,
// users) lives in one JSON file under the root; every call is logged, and a
// fault file under the root can make any call fail. platform/sim_macos/README.md
// lists every argument form the tools answer.
//
// Programs that use a laid-out root must build the `sim_macos` program first
// (add_dependencies(<target> sim_macos)).

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/tool_paths.hpp"

namespace taviscor::sim_macos {

struct SimUser {
  int uid = 501;
  std::string name = "alex";
  std::string shell = "/bin/zsh";
};

struct LayoutOptions {
  // The stand-in program; empty: the one built beside this library.
  std::filesystem::path program;
  // The user who owns the console; the root user always exists.
  SimUser console_user;
  // Network services, in the order networksetup lists them.
  std::vector<std::string> network_services{"Wi-Fi"};
  // Whether the machine starts with a default route (it is online).
  bool default_route = true;
  // Keeps an existing state file (scripts/run lays out the same root on
  // every start); the tools are installed again in every case.
  bool keep_state = true;
};

// Lays out `root`: the folders of a Mac, the tools at their macOS paths, the
// console user's home folder and login keychain, and a fresh state file.
// Fails with a text naming the path that could not be written.
[[nodiscard]] std::expected<void, std::string> lay_out_root(const std::filesystem::path& root,
                                                            const LayoutOptions& options = {});

// Every installed tool: the tools the programs run, at their macOS paths.
using platform::tool_paths;
using platform::ToolPath;

// Files under the root that tests read and write.
std::filesystem::path state_file(const std::filesystem::path& root);     // the machine's state
std::filesystem::path call_log_file(const std::filesystem::path& root);  // one JSON line per call
std::filesystem::path faults_file(const std::filesystem::path& root);    // injected failures

// The state as it is now (read under the state lock).
[[nodiscard]] std::expected<nlohmann::json, std::string> read_state(const std::filesystem::path& root);
// Every logged call, oldest first.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> read_call_log(
    const std::filesystem::path& root);
// Replaces the fault list (see README.md for the fields of one fault).
[[nodiscard]] std::expected<void, std::string> write_faults(const std::filesystem::path& root,
                                                            const nlohmann::json& faults);

}  // namespace taviscor::sim_macos
