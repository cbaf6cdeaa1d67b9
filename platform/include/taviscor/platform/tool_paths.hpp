#pragma once

// The macOS system tools the programs run, each by its full path: never
// looked up on PATH, which another user or process may have changed. The
// simulated Mac installs its stand-ins at the same paths under its root.

#include <span>
#include <string_view>

namespace taviscor::platform {

namespace tools {
inline constexpr std::string_view networksetup = "/usr/sbin/networksetup";
inline constexpr std::string_view pfctl = "/sbin/pfctl";
inline constexpr std::string_view security = "/usr/bin/security";
inline constexpr std::string_view launchctl = "/bin/launchctl";
inline constexpr std::string_view dscl = "/usr/bin/dscl";
inline constexpr std::string_view dscacheutil = "/usr/bin/dscacheutil";
inline constexpr std::string_view lsof = "/usr/sbin/lsof";
inline constexpr std::string_view ps = "/bin/ps";
inline constexpr std::string_view pkill = "/usr/bin/pkill";
inline constexpr std::string_view killall = "/usr/bin/killall";
inline constexpr std::string_view stat = "/usr/bin/stat";
inline constexpr std::string_view plutil = "/usr/bin/plutil";
inline constexpr std::string_view route = "/sbin/route";
inline constexpr std::string_view osascript = "/usr/bin/osascript";
inline constexpr std::string_view id = "/usr/bin/id";
inline constexpr std::string_view chown = "/usr/sbin/chown";
inline constexpr std::string_view codesign = "/usr/bin/codesign";
inline constexpr std::string_view sysextd = "/usr/libexec/sysextd";
inline constexpr std::string_view nehelper = "/usr/libexec/nehelper";
}  // namespace tools

// A tool's name and its macOS path.
struct ToolPath {
  std::string_view tool;
  std::string_view mac_path;
};

inline constexpr ToolPath kToolPaths[] = {
    {"networksetup", tools::networksetup},
    {"pfctl", tools::pfctl},
    {"security", tools::security},
    {"launchctl", tools::launchctl},
    {"dscl", tools::dscl},
    {"dscacheutil", tools::dscacheutil},
    {"lsof", tools::lsof},
    {"ps", tools::ps},
    {"pkill", tools::pkill},
    {"killall", tools::killall},
    {"stat", tools::stat},
    {"plutil", tools::plutil},
    {"route", tools::route},
    {"osascript", tools::osascript},
    {"id", tools::id},
    {"chown", tools::chown},
    {"codesign", tools::codesign},
    {"sysextd", tools::sysextd},
    {"nehelper", tools::nehelper},
};

// Every tool the programs run.
[[nodiscard]] constexpr std::span<const ToolPath> tool_paths() { return kToolPaths; }

}  // namespace taviscor::platform
