#pragma once

// The engine's file access in pieces (downloads, copies, bounded reads),
// over the environment it is given.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "taviscor/delivery/error.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::delivery::files {

// An Io error with the environment's message (operation, object, cause).
[[nodiscard]] DeliveryError env_error(const platform::EnvError& error);

// The whole file as bytes; a file larger than `max_bytes` is an Io error.
[[nodiscard]] Result<std::string> read_file(platform::Env& env, const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

// A file created exclusively: it must not exist yet, and a link standing at
// its path is never followed. Written by appends; closed by `finish`.
class NewFile {
 public:
  [[nodiscard]] static Result<NewFile> create(platform::Env& env, const std::filesystem::path& path);

  [[nodiscard]] Result<void> append(std::string_view bytes);
  // Closes it.
  [[nodiscard]] Result<void> finish();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  NewFile(std::unique_ptr<platform::WritableFile> file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::unique_ptr<platform::WritableFile> file_;
  std::filesystem::path path_;
};

// Copies the contents of regular file `from` into the new file `to`
// (created exclusively) and gives it `from`'s permission bits.
[[nodiscard]] Result<void> copy_file(platform::Env& env, const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Creates `path` and its missing parents as directories; Io on failure.
[[nodiscard]] Result<void> make_dirs(platform::Env& env, const std::filesystem::path& path);

}  // namespace taviscor::delivery::files
