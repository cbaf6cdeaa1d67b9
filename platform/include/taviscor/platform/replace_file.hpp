#pragma once

// An atomic file write that is left out when the file already holds what it
// would write, flushed to disk or only ordered.

#include <filesystem>
#include <string_view>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

enum class Flush {
  // Flushed to disk before the call returns (`Env::write_file_atomic`).
  durable,
  // The same replace (a temporary beside the file, renamed over it) without
  // the flushes: a process killed at any point leaves the old file or the
  // new one, whole; after a power cut the new one may be missing, so only
  // for state whose loss the reader copes with (a record the next durable
  // write replaces).
  ordered,
};

// Replaces `path` with `contents` (`mode`), unless `path` is already a
// regular file (not a link) with `mode` that holds exactly `contents`: then
// nothing is written. Returns whether it wrote. For state saved again and
// again unchanged, where each durable write costs two flushes. A durable
// call that finds the bytes there flushes nothing: it relies on them having
// been written durably, so an ordered write must not be followed by a
// durable one of the same bytes that is meant to make them durable.
[[nodiscard]] EnvResult<bool> replace_file_when_changed(Env& env, const std::filesystem::path& path,
                                                        std::string_view contents, std::uint32_t mode = 0600,
                                                        Flush flush = Flush::durable);

}  // namespace taviscor::platform
