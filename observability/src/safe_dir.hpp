#pragma once

// Directory access through descriptors, for writers that may run as root in
// a folder another user controls.

#include <expected>
#include <string>

namespace taviscor::observability::internal {

// An owned directory descriptor.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(other.release()) {}
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the directory `path` one component at a time. A symbolic link is
// followed only when root or the current effective user owns it, so no
// other user's link can redirect the walk. With `create`, missing components
// are made with mode 0777 before the umask. Fails with an errno value.
[[nodiscard]] std::expected<DirFd, int> open_directory(const std::string& path, bool create);

// The text of an errno value.
std::string errno_text(int error);

}  // namespace taviscor::observability::internal
