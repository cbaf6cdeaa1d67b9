#pragma once

// Returning the allocator's free memory to the system.

#include <cstdint>

namespace taviscor::platform {

// Asks the allocator to give back as much free memory as it can and returns
// how many bytes left the process's resident set meanwhile (0 when it did
// not shrink or cannot be measured). Thread-safe; may take a few milliseconds.
[[nodiscard]] std::uint64_t release_free_memory();

}  // namespace taviscor::platform
