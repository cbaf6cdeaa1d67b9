/*
 * Checks that addition and subtraction clamp at the type's limits instead of wrapping, for signed
 * 64-bit and unsigned size values. The static_asserts prove it in constant evaluation, where a
 * signed overflow would not compile; the test repeats it at run time.
 */
#include "taviscor/common/saturating.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace taviscor::common {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kSizeMax = std::numeric_limits<std::size_t>::max();

static_assert(saturating_add<std::int64_t>(2, 3) == 5);
static_assert(saturating_add<std::int64_t>(kMax, 1) == kMax);
static_assert(saturating_add<std::int64_t>(kMin, -1) == kMin);
// Opposite signs cannot overflow: kMin is -kMax - 1, so the sum is exactly -1.
static_assert(saturating_add<std::int64_t>(kMax, kMin) == -1);
static_assert(saturating_add<std::size_t>(kSizeMax - 1, 5) == kSizeMax);
static_assert(saturating_add<std::size_t>(kSizeMax, 0) == kSizeMax);
static_assert(saturating_sub<std::int64_t>(5, 7) == -2);
static_assert(saturating_sub<std::int64_t>(kMin, 1) == kMin);
// The true result, 2^63, is one more than kMax.
static_assert(saturating_sub<std::int64_t>(0, kMin) == kMax);
static_assert(saturating_sub<std::int64_t>(kMax, -1) == kMax);
static_assert(saturating_sub<std::size_t>(3, 5) == 0);

TEST(Saturating, StopsAtTheLimitsAtRunTimeToo) {
  volatile std::int64_t big = kMax;  // not folded by the compiler
  EXPECT_EQ(saturating_add<std::int64_t>(big, 10), kMax);
  // -big is kMin + 1, so taking 10 more would pass kMin.
  EXPECT_EQ(saturating_sub<std::int64_t>(-big, 10), kMin);
}

}  // namespace
}  // namespace taviscor::common
