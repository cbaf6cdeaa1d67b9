#pragma once

// An atomic file write that is left out when the file already holds what it
// would write.

#include <filesystem>
#include <string_view>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

// `env.write_file_atomic(path, contents, mode)`, unless `path` is already a
// regular file (not a link) with `mode` that holds exactly `contents`: then
// nothing is written, since what it holds reached the disk when it was
// written. Returns whether it wrote. For state saved again and again
// unchanged, where each write costs two flushes.
[[nodiscard]] EnvResult<bool> replace_file_when_changed(Env& env, const std::filesystem::path& path,
                                                        std::string_view contents, std::uint32_t mode = 0600);

}  // namespace taviscor::platform
