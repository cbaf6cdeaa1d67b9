#pragma once

// The one digest recipe of components, and removal of installed content.
//
// File digest: the SHA-256 of the file's bytes, as 64 lower-case hex digits.
// Tree digest of a directory: every regular file and symbolic link below it,
// sorted by the bytes of its relative path ("a/b", components joined by "/",
// invalid UTF-8 replaced by U+FFFD), gives one line
//     <entry hex> "  " <relative path> "\n"
// where a file's entry hex is its file digest and a link's is the SHA-256 of
// "symlink:" + its stored target; the tree digest is the SHA-256 of those
// lines. Directories leave no trace of their own; links are not followed and
// other file types are skipped. A publisher must compute the same bytes.
//
// Blocking calls over the file system of the given environment; no shared
// state. A file that cannot be read is an Io error, never a digest.

#include <filesystem>
#include <string>
#include <vector>

#include "taviscor/common/sha256.hpp"
#include "taviscor/delivery/error.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::delivery {

// Streams the file through SHA-256; Io when it cannot be opened or read.
[[nodiscard]] Result<std::string> compute_file_sha256(platform::Env& env, const std::filesystem::path& path);

// The file digest of a regular file, the tree digest of a directory (a link
// at `path` itself is followed), else PathNotFound with the path.
[[nodiscard]] Result<std::string> compute_path_sha256(platform::Env& env, const std::filesystem::path& path);

struct TreeEntry {
  std::string relative_path;
  std::filesystem::path file;  // a regular file; empty for a link
  std::string link_target;     // the stored target of a link
  bool is_link = false;
};

// Appends the entries below `directory`, with paths relative to `root`.
[[nodiscard]] Result<void> collect_entries(platform::Env& env, const std::filesystem::path& root,
                                           const std::filesystem::path& directory,
                                           std::vector<TreeEntry>& entries);

// Removes a file or a whole tree. A path whose metadata cannot be read with
// links followed (missing, or a dangling link) is success and left alone; a
// link is removed as a link, never its target's content.
[[nodiscard]] Result<void> remove_path(platform::Env& env, const std::filesystem::path& path);

// Removes whatever stands at `path` itself, a dangling link included, without
// following a link: what a staging path must be cleared with, so a link
// planted there can never redirect the files written next.
[[nodiscard]] Result<void> clear_path(platform::Env& env, const std::filesystem::path& path);

// SHA-256 of `bytes`, lower-case hex.
using common::sha256_hex;

}  // namespace taviscor::delivery
