#pragma once

// Test support: the plain loopback TCP sockets of the stand-in services
// (crash sink, telemetry service, delivery server), as bare descriptors.

#include <cstddef>
#include <expected>
#include <string_view>

namespace taviscor::testing {

// Makes writes to a peer that has gone fail instead of raising SIGPIPE, for
// the whole process.
void ignore_broken_pipes();

struct LoopbackListener {
  int fd = -1;
  int port = 0;  // the port bound, the chosen one when asked for 0
};

// Listens on 127.0.0.1:`port` (0: any free port) with `backlog`;
// `reuse_address` lets it bind over connections still in TIME_WAIT.
// Fails with the errno value of the step that failed.
[[nodiscard]] std::expected<LoopbackListener, int> listen_loopback(int port, int backlog, bool reuse_address);

// A connection (close-on-exec) to 127.0.0.1:`port`, or the errno value.
[[nodiscard]] std::expected<int, int> connect_loopback(int port);

// A fresh IPv4 stream socket (close-on-exec), or -1 with errno set.
[[nodiscard]] int open_tcp_socket();

// The next connection (close-on-exec), or -1 when accepting failed.
[[nodiscard]] int accept_connection(int listener_fd);

// One read: the byte count, 0 at the end, negative on failure.
[[nodiscard]] long read_socket(int fd, char* buffer, std::size_t size);

// One write: the count written, negative on failure. Raises no SIGPIPE.
[[nodiscard]] long send_socket(int fd, std::string_view bytes);

// One plain write, as a stand-in answers and forgets.
void write_socket(int fd, std::string_view bytes);

// Ends both directions, waking any thread blocked on `fd`; it stays open.
void shutdown_socket(int fd);

void close_socket(int fd);

}  // namespace taviscor::testing
