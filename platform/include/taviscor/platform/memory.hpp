#pragma once

// Returning the allocator's free memory to the system, and hints on how
// large buffers are backed.

#include <cstddef>
#include <cstdint>

namespace taviscor::platform {

// Asks the allocator to give back as much free memory as it can and returns
// how many bytes left the process's resident set meanwhile (0 when it did
// not shrink or cannot be measured). Thread-safe; may take a few milliseconds.
[[nodiscard]] std::uint64_t release_free_memory();

// Hints that the memory [data, data + bytes), a large buffer about to be
// filled, be backed by huge pages where the system offers them on request
// (Linux's transparent huge pages in "madvise" mode), so that filling it
// takes one page fault per huge page instead of one per 4 KiB. Only the huge
// pages that lie wholly inside the range are affected, so neighbouring
// memory keeps its backing; a range that holds none is left alone, as is
// every range where the system has no such hint (macOS). Contents and
// ownership do not change. Thread-safe; a hint, so it cannot fail.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace taviscor::platform
