#pragma once

// An exclusive advisory lock on a lock file, held for the lifetime of the
// value, and a copy-on-write clone of a file or tree where the file system
// offers one.

#include <filesystem>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

class FileLock {
 public:
  // Creates `path` (mode 0600) when missing and takes an exclusive lock on
  // it without waiting. A lock held by another open file description, in
  // this process or another, fails with EWOULDBLOCK.
  [[nodiscard]] static EnvResult<FileLock> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Clones `from` (a file, or a whole directory tree) to the new path `to` in
// one copy-on-write call. Fails with EOPNOTSUPP where the system has no such
// call (Linux here); callers then copy.
[[nodiscard]] EnvResult<void> clone_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace taviscor::platform
