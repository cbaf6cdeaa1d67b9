/*
 * Wraps POSIX socket calls into small helpers for IPv4 stream sockets on the loopback interface. A
 * test listens, passes the returned port to the connecting side, accepts, and then reads, writes,
 * shuts down and closes through bare descriptors. A failed listen or connect returns its errno; on
 * success the caller owns the descriptor and has to close it.
 */
#include "taviscor/testing/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "taviscor/platform/descriptors.hpp"

namespace taviscor::testing {

int open_tcp_socket() { return platform::open_socket(AF_INET, SOCK_STREAM); }

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

std::expected<LoopbackListener, int> listen_loopback(int port, int backlog, bool reuse_address) {
  const int fd = open_tcp_socket();
  if (fd < 0) return std::unexpected(errno);
  if (reuse_address) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saves errno first, because close may overwrite it with a result of its own.
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  // Port 0 lets the kernel choose a free port at bind; getsockname has since written that choice
  // into address.
  return LoopbackListener{fd, ntohs(address.sin_port)};
}

std::expected<int, int> connect_loopback(int port) {
  const int fd = open_tcp_socket();
  if (fd < 0) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

int accept_connection(int listener_fd) { return platform::accept_connection(listener_fd); }

long read_socket(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }

long send_socket(int fd, std::string_view bytes) {
  return platform::send_without_sigpipe(fd, bytes.data(), bytes.size());
}

// Drops the result, so the caller never learns of a short write or an error.
void write_socket(int fd, std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

// Ends both directions but keeps the descriptor allocated, so close_socket is still needed.
void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void close_socket(int fd) { ::close(fd); }

}  // namespace taviscor::testing
