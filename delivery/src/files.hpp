#pragma once

// The engine's direct file access, kept in one place so it can move behind
// the platform's file seam.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "taviscor/delivery/error.hpp"

namespace taviscor::delivery::files {

// The whole file as bytes; a file larger than `max_bytes` is an Io error.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace taviscor::delivery::files

namespace taviscor::delivery::files {

// A file created exclusively: it must not exist yet, and a link standing at
// its path is never followed. Written by appends; closed by `finish`.
class NewFile {
 public:
  [[nodiscard]] static Result<NewFile> create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) {
    other.file_ = nullptr;
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  [[nodiscard]] Result<void> append(std::string_view bytes);
  // Flushes and closes.
  [[nodiscard]] Result<void> finish();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  NewFile(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
};

// Copies the contents of regular file `from` into the new file `to`
// (created exclusively) and gives it `from`'s permission bits.
[[nodiscard]] Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` and its missing parents as directories; Io on failure.
[[nodiscard]] Result<void> make_dirs(const std::filesystem::path& path);

}  // namespace taviscor::delivery::files
