/*
 * Checks that local formatting follows whatever zone TZ names at the time of the call.
 */
#include "taviscor/platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace taviscor::platform {
namespace {

TEST(LocalTime, FormatsInTheProcessTimeZone) {
  const TimePoint t{std::chrono::seconds(1709337600)};  // 2024-03-02 00:00:00 UTC
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(format_local_time(t, "%Y-%m-%d %H:%M:%S"), "2024-03-02 00:00:00");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // New York is five hours behind UTC in March's first days, so midnight UTC is 19:00 the day
  // before.
  EXPECT_EQ(local_day(t), "2024-03-01");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace taviscor::platform
