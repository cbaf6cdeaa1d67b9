#include "taviscor/platform/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>

namespace taviscor::platform {

std::expected<void, std::string> set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(std::string("set close-on-exec: ") + std::strerror(errno));
  }
  return {};
}

namespace {

#if !defined(__linux__)
// -1 stays -1; otherwise the descriptor marked (closed again when that fails).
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

// A socket whose sends fail with EPIPE instead of raising SIGPIPE (macOS has
// no MSG_NOSIGNAL); a descriptor that is no socket is left as it is.
int without_sigpipe(int fd) {
  if (fd < 0) return fd;
  int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes) != 0 && errno != ENOTSOCK) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}
#endif

}  // namespace

int open_socket(int domain, int type) {
#if defined(__linux__)
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
#else
  return without_sigpipe(marked(::socket(domain, type, 0)));
#endif
}

int accept_connection(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return without_sigpipe(marked(::accept(listener, nullptr, nullptr)));
#endif
}

bool open_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  if (marked(fds[0]) < 0) {
    ::close(fds[1]);
    return false;
  }
  if (marked(fds[1]) < 0) {
    ::close(fds[0]);
    return false;
  }
  return true;
#endif
}

long send_without_sigpipe(int fd, const void* data, std::size_t size) {
#if defined(__linux__)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);
#endif
}

void mark_close_on_exec_from(int first) {
#if defined(__linux__)
  // One system call, async-signal-safe; kernels before 5.11 refuse the
  // flag, and then each descriptor is marked in turn.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
#else
  // macOS has no close_range: each descriptor up to the table's size.
  const long limit = ::getdtablesize();
#endif
  for (long fd = first; fd < (limit > 0 ? limit : 1024); ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace taviscor::platform
