#include "taviscor/testing/loopback_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace taviscor::testing {

namespace {

// -1 stays -1; otherwise the descriptor marked close-on-exec (closed again
// when that fails).
int marked(int fd) {
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

// Close-on-exec from the start where the system can (Linux), else marked at
// once (macOS).
int open_tcp_socket() {
#if defined(__linux__)
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  return marked(::socket(AF_INET, SOCK_STREAM, 0));
#endif
}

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
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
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

int accept_connection(int listener_fd) {
#if defined(__linux__)
  return ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return marked(::accept(listener_fd, nullptr, nullptr));
#endif
}

long read_socket(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }

long send_socket(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void write_socket(int fd, std::string_view bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void close_socket(int fd) { ::close(fd); }

}  // namespace taviscor::testing
