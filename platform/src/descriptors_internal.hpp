#pragma once

// Descriptors opened close-on-exec from the start where the system can
// (Linux: SOCK_CLOEXEC, accept4, pipe2), else marked at once (macOS, whose
// spawns close what they do not name besides). Each gives what the system
// call gives: the descriptor, or -1 with errno set.

namespace taviscor::platform::internal {

[[nodiscard]] int open_socket(int domain, int type);
[[nodiscard]] int accept_connection(int listener);
// Both ends, or false with errno set.
[[nodiscard]] bool open_pipe(int fds[2]);

// Marks every descriptor from `first` up close-on-exec: for a process that
// is about to exec (a forked child, a relaunch), whatever opened them.
// Async-signal-safe.
void mark_close_on_exec_from(int first);

}  // namespace taviscor::platform::internal
