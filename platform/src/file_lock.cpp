/*
 * Holds an exclusive advisory flock on a file for as long as a FileLock owns the open descriptor,
 * and answers each clone request with EOPNOTSUPP.
 */
#include "taviscor/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace taviscor::platform {

EnvResult<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(EnvError{Op::open, errno, path.string(), {}});
  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    return std::unexpected(EnvError{Op::open, code, path.string(), {}});
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over; setting the source to
    // -1 keeps its destructor from closing the descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

EnvResult<void> clone_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  (void)from;
  return std::unexpected(EnvError{Op::write, EOPNOTSUPP, to.string(), {}});
}

}  // namespace taviscor::platform
