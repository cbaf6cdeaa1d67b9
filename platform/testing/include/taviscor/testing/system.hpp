#pragma once

// Test support: the few operating-system calls test programs make directly,
// so that they need no system headers of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "taviscor/platform/clock.hpp"

namespace taviscor::testing {

// The id of this process.
[[nodiscard]] int current_process_id();

// Creates a fresh directory from `pattern`, whose last six characters are
// "XXXXXX", and returns its path; throws when it cannot.
[[nodiscard]] std::string make_unique_dir(std::string pattern);

// Sets the process file-mode creation mask and returns the previous one.
std::uint32_t set_umask(std::uint32_t mask);

// Sets the access and modification times of `path` itself, not of what a
// symbolic link there points to; false when that fails.
[[nodiscard]] bool set_times_no_follow(const std::string& path, platform::TimePoint time);

// Sets the owner of `path` itself, not of what a link there points to;
// false when that fails (usually for want of root).
[[nodiscard]] bool set_owner_no_follow(const std::string& path, std::uint32_t uid, std::uint32_t gid);

struct ShellResult {
  int status = -1;  // as pclose gives it: 0 for a clean exit
  std::string out;  // its standard output
};

// Runs `command` through the shell and collects its standard output;
// nothing when the shell cannot be started.
[[nodiscard]] std::optional<ShellResult> run_shell(const std::string& command);

// Writes `text` to standard error and ends the process with `code` at once,
// running no exit handlers: safe inside a terminate handler.
[[noreturn]] void write_stderr_and_exit(std::string_view text, int code);

}  // namespace taviscor::testing
