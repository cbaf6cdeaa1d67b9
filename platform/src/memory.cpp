#include "taviscor/platform/memory.hpp"

#include <unistd.h>
#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#include <sys/mman.h>

#include <fstream>
#endif

namespace taviscor::platform {

#if defined(__APPLE__)

// The zones report what they gave back, which is what leaves the resident set.
std::uint64_t release_free_memory() { return malloc_zone_pressure_relief(nullptr, 0); }

// The system backs anonymous memory with superpages only when it is
// allocated as such; there is no hint for memory already mapped.
void advise_huge_pages(void*, std::size_t) {}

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

namespace {

// The size of a transparent huge page; 0 when the system has none.
std::size_t huge_page_bytes() {
  static const std::size_t bytes = [] {
    std::ifstream size("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    std::size_t value = 0;
    return (size >> value) && value > 0 && (value & (value - 1)) == 0 ? value : std::size_t{0};
  }();
  return bytes;
}

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
  const std::size_t huge = huge_page_bytes();
  if (data == nullptr || huge == 0 || bytes < huge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (begin > UINTPTR_MAX - bytes) return;
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last <= first) return;
  // A hint: where the system refuses it (huge pages off, an old kernel) the
  // memory simply keeps small pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

#endif

}  // namespace taviscor::platform
