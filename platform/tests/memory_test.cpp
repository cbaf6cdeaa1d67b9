/*
 * Checks that advising huge pages marks a large buffer's mapping as eligible, leaves its bytes
 * alone and tolerates ranges too small to hold a huge page. The evidence comes from the kernel:
 * sysfs gives the mode and page size, and smaps reports on the mapping. Where either is not
 * available the test skips instead of failing.
 */
#include "taviscor/platform/memory.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace taviscor::platform {
namespace {

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The "THPeligible" field of the mapping that holds `address`, from
// /proc/self/smaps; nullopt when the kernel does not report it.
std::optional<int> huge_page_eligible(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    // A mapping starts with a line such as "7f00-7f80 rw-p 00000000 fd:01", where the first colon
    // follows a space. Field lines such as "Rss: 4 kB" have it before the space, and they belong
    // to the mapping last seen.
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.starts_with("THPeligible:")) return std::stoi(line.substr(12));
  }
  return std::nullopt;
}

TEST(AdviseHugePages, MarksTheWholeHugePagesOfABufferAndKeepsItsContents) {
  const std::string mode = read_first_line("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string size = read_first_line("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
  if (mode.empty() || size.empty() || mode.find("[never]") != std::string::npos)
    GTEST_SKIP() << "no transparent huge pages here";
  const std::size_t huge = std::stoul(size);
  std::vector<unsigned char> buffer(3 * huge);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 7);

  advise_huge_pages(buffer.data(), buffer.size());

  for (std::size_t i = 0; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], static_cast<unsigned char>(i * 7)) << i;
  // At least one huge page lies wholly inside three huge pages' worth.
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  // Rounds up to a huge page boundary, which needs a power of two: with 2097152-byte pages, a
  // buffer at 5000000 gives 6291456. That page ends at 8388608, well before the buffer's end at
  // 11291456.
  const std::uintptr_t aligned = (begin + huge - 1) & ~(huge - 1);
  const auto eligible = huge_page_eligible(reinterpret_cast<const void*>(aligned));
  if (!eligible) GTEST_SKIP() << "the kernel does not report THPeligible";
  EXPECT_EQ(*eligible, 1);
}

TEST(AdviseHugePages, RangesWithoutAWholeHugePageAreLeftAlone) {
  advise_huge_pages(nullptr, 0);
  // A null start with a large length must be harmless too, not just the empty range.
  advise_huge_pages(nullptr, std::size_t{64} << 20);
  std::vector<unsigned char> small(4096, 1);
  advise_huge_pages(small.data(), small.size());
  advise_huge_pages(small.data(), 0);
  EXPECT_EQ(small.front(), 1);
  EXPECT_EQ(small.back(), 1);
}

}  // namespace
}  // namespace taviscor::platform
