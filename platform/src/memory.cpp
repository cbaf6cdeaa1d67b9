#include "taviscor/platform/memory.hpp"

#include <unistd.h>
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>

#include <fstream>
#endif

namespace taviscor::platform {

#if defined(__APPLE__)

// The zones report what they gave back, which is what leaves the resident set.
std::uint64_t release_free_memory() { return malloc_zone_pressure_relief(nullptr, 0); }

#else

namespace {

// Resident pages of this process, from /proc/self/statm; 0 when unreadable.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return resident_pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

std::uint64_t release_free_memory() {
  const std::uint64_t before = resident_bytes();
  ::malloc_trim(0);
  const std::uint64_t after = resident_bytes();
  return before > after ? before - after : 0;
}

#endif

}  // namespace taviscor::platform
