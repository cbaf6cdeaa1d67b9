#pragma once

// Test support: the few operating-system calls test programs make directly,
// so that they need no system headers of their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether this process runs with root's effective user id.
[[nodiscard]] bool running_as_root();

// Stops this process and its later children from writing core files (for
// programs that crash on purpose).
void disable_core_dumps();

enum class ProcessSignal : std::uint8_t { stop, resume, terminate, kill };

// Sends `signal` to process `pid`; false when it cannot be sent.
[[nodiscard]] bool send_signal(int pid, ProcessSignal signal);

// Runs `body` in a forked copy of this process, which ends (running no exit
// handlers) when `body` returns. The copy's id, or -1 when it cannot be
// made. Only for a body that uses nothing another thread may hold locked.
[[nodiscard]] int fork_running(const std::function<void()>& body);

// One open descriptor of a process and what it refers to ("socket:[123]",
// a path, "pipe:[45]").
struct OpenDescriptor {
  int fd = -1;
  std::string target;
};

// The descriptors process `pid` holds open, in ascending order; empty when
// they cannot be listed (the process is gone, or the system keeps no
// per-process descriptor table in /proc).
[[nodiscard]] std::vector<OpenDescriptor> open_descriptors(int pid);

// Whether this process's descriptor `fd` is open and close-on-exec.
[[nodiscard]] bool is_close_on_exec(int fd);

// Kills process `pid`, a child of this one, and waits for it to end.
void kill_and_reap(int pid);

// Appends `bytes` to `path` in a single write, creating the file with
// `mode` when it is missing, so that lines from concurrent writers never
// interleave; false when that fails.
[[nodiscard]] bool append_in_one_write(const std::string& path, std::string_view bytes, std::uint32_t mode);

// Makes the C library's local time use `zone` (a TZ value) from now on;
// nothing unsets TZ, which leaves the system's own zone.
void use_time_zone(const std::optional<std::string>& zone);

// Writes `text` to standard error and ends the process with `code` at once,
// running no exit handlers: safe inside a terminate handler.
[[noreturn]] void write_stderr_and_exit(std::string_view text, int code);

}  // namespace taviscor::testing
