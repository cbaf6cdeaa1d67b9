#pragma once

// The engine's direct file access, kept in one place so it can move behind
// the platform's file seam.

#include <cstdint>
#include <filesystem>
#include <string>

#include "taviscor/delivery/error.hpp"

namespace taviscor::delivery::files {

// The whole file as bytes; a file larger than `max_bytes` is an Io error.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace taviscor::delivery::files
