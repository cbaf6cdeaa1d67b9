#pragma once

// Descriptors and child processes: every descriptor this process opens is
// close-on-exec, so a child gets only what it is handed. Sockets that a
// library opens without asking for that (Asio's) are marked here.
//
// The raw calls below are for platform/ itself and the libraries beside it
// (its test support, the simulated Mac): each gives what the system call
// gives, the descriptor or -1 with errno set. Where the system can, the
// descriptor is close-on-exec from the start (Linux: SOCK_CLOEXEC, accept4,
// pipe2); elsewhere it is marked at once (macOS, whose spawns close what they
// do not name besides).

#include <cstddef>
#include <expected>
#include <string>

namespace taviscor::platform {

// Marks the open descriptor `fd` close-on-exec. Fails with the system's
// text when `fd` is not open.
[[nodiscard]] std::expected<void, std::string> set_close_on_exec(int fd);

// A fresh socket of `domain` and `type`. On macOS a stream socket also
// carries SO_NOSIGPIPE, for `send_without_sigpipe`.
[[nodiscard]] int open_socket(int domain, int type);
// The next connection on `listener`, as `open_socket` makes them.
[[nodiscard]] int accept_connection(int listener);
// Both ends, or false with errno set.
[[nodiscard]] bool open_pipe(int fds[2]);

// One send on a socket from `open_socket` or `accept_connection`: a peer
// that has gone makes it fail with EPIPE instead of raising SIGPIPE (Linux:
// MSG_NOSIGNAL; macOS: the socket's SO_NOSIGPIPE). The count sent, or -1
// with errno set.
[[nodiscard]] long send_without_sigpipe(int fd, const void* data, std::size_t size);

// Marks every descriptor from `first` up close-on-exec: for a process that
// is about to exec (a forked child, a relaunch), whatever opened them.
// Async-signal-safe.
void mark_close_on_exec_from(int first);

}  // namespace taviscor::platform
