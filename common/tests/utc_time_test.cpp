/*
 * Checks the two text forms and the split fields of UTC instants given as nanoseconds since 1970.
 * A table pairs each instant with both expected strings, and one loop compares them; the fields
 * are checked separately, one nanosecond before 1970.
 */
#include "taviscor/common/utc_time.hpp"

#include <gtest/gtest.h>

namespace taviscor::common {
namespace {

// Compiles only where the system clock ticks in nanoseconds or finer, since the implicit duration
// conversion refuses to lose precision.
std::chrono::system_clock::time_point at_ns(std::int64_t ns) {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
}

TEST(UtcTime, BothFormsOfOneInstant) {
  constexpr std::int64_t kSecond = 1772892300LL * 1'000'000'000;  // 2026-03-07T14:05:00Z
  struct Case {
    std::int64_t ns;
    // Cut, not rounded: 999'999'999 ns past the second gives .999.
    const char* millis;
    // The fraction has 0, 3, 6 or 9 digits in these cases: 123'000 ns gives .000123.
    const char* shortest;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00+00:00"},
      {kSecond, "2026-03-07T14:05:00.000Z", "2026-03-07T14:05:00+00:00"},
      {kSecond + 42'000'000, "2026-03-07T14:05:00.042Z", "2026-03-07T14:05:00.042+00:00"},
      {kSecond + 123'000, "2026-03-07T14:05:00.000Z", "2026-03-07T14:05:00.000123+00:00"},
      {kSecond + 999'999'999, "2026-03-07T14:05:00.999Z", "2026-03-07T14:05:00.999999999+00:00"},
      // Leap day, and the last instant of a year.
      {951782400LL * 1'000'000'000, "2000-02-29T00:00:00.000Z", "2000-02-29T00:00:00+00:00"},
      {1767225599LL * 1'000'000'000 + 1, "2025-12-31T23:59:59.000Z", "2025-12-31T23:59:59.000000001+00:00"},
      // Before 1970 the day and the milliseconds are floored, never negative.
      {-1'000'000, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"},
      {-86'400LL * 1'000'000'000, "1969-12-31T00:00:00.000Z", "1969-12-31T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_utc_millis(at_ns(c.ns)), c.millis) << c.ns;
    EXPECT_EQ(rfc3339_utc_shortest(at_ns(c.ns)), c.shortest) << c.ns;
  }
  // Flooring puts -1 ns in day -1, at 23:59:59 plus 999'999'999 ns; truncation toward zero would
  // give 1970-01-01.
  const UtcFields fields = utc_fields(at_ns(-1));
  EXPECT_EQ(fields.date, std::chrono::year(1969) / 12 / 31);
  EXPECT_EQ(fields.time.seconds().count(), 59);
  EXPECT_EQ(fields.nanos, 999'999'999);
}

}  // namespace
}  // namespace taviscor::common
