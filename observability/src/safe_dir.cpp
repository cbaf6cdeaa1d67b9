#include "safe_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace taviscor::observability::internal {
namespace {

constexpr int kMaxLinkDepth = 40;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

bool trusted_link_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::expected<DirFd, int> walk(int base, const std::string& path, bool create, int depth) {
  if (depth > kMaxLinkDepth) return std::unexpected(ELOOP);
  int start = path.starts_with('/') ? ::open("/", kDirFlags) : ::openat(base, ".", kDirFlags);
  if (start < 0) return std::unexpected(errno);
  DirFd current(start);
  for (const std::string& part : split_components(path)) {
    if (part == ".") continue;
    struct stat info {};
    if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return std::unexpected(errno);
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    }
    if (S_ISLNK(info.st_mode)) {
      if (!trusted_link_owner(info.st_uid)) return std::unexpected(ELOOP);
      std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(errno);
      if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      auto next = walk(current.get(), target, create, depth + 1);
      if (!next) return next;
      current = std::move(*next);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    const int next = ::openat(current.get(), part.c_str(), kDirFlags);
    if (next < 0) return std::unexpected(errno);
    current = DirFd(next);
  }
  return current;
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DirFd, int> open_directory(const std::string& path, bool create) {
  if (path.empty()) return std::unexpected(ENOENT);
  return walk(AT_FDCWD, path, create, 0);
}

std::string errno_text(int error) {
  char buffer[256];
  // GNU strerror_r returns the message pointer, which may not be `buffer`.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace taviscor::observability::internal
