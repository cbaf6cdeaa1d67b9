#include "taviscor/platform/local_calendar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "taviscor/platform/process_env.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::platform {
namespace {

class LocalMidnightTest : public ::testing::Test {
 protected:
  void TearDown() override { ::taviscor::testing::use_time_zone(previous_); }

 private:
  std::optional<std::string> previous_ = get_env("TZ");
};

// Midnights are remembered per date, but only for the zone they were found
// in: each answer is the zone's own, whatever was asked before.
TEST_F(LocalMidnightTest, AnswersFollowTheZoneBetweenCalls) {
  const CivilDate day{2026, 3, 7};
  constexpr std::int64_t kUtc = 1772841600;
  const struct {
    const char* zone;
    std::optional<std::int64_t> midnight;
  } rows[] = {
      {"UTC", kUtc},
      {"America/New_York", kUtc + 5 * 3600},
      {"UTC", kUtc},
      {"Pacific/Kiritimati", kUtc - 14 * 3600},
      {"America/New_York", kUtc + 5 * 3600},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zone);
    ::taviscor::testing::use_time_zone(std::string(row.zone));
    for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(local_midnight(day), row.midnight);
  }
  // A midnight skipped by the clock is remembered as none, and a repeated
  // one as its earlier instant, each only in its zone.
  ::taviscor::testing::use_time_zone(std::string("America/Sao_Paulo"));
  EXPECT_EQ(local_midnight({2018, 11, 4}), std::nullopt);
  EXPECT_EQ(local_midnight({2018, 11, 4}), std::nullopt);
  ::taviscor::testing::use_time_zone(std::string("America/Havana"));
  EXPECT_EQ(local_midnight({2018, 11, 4}), 1541304000);
  ::taviscor::testing::use_time_zone(std::string("UTC"));
  EXPECT_EQ(local_midnight({2018, 11, 4}), 1541289600);
}

TEST_F(LocalMidnightTest, ManyDatesAgreeWithTheirLocalTimes) {
  ::taviscor::testing::use_time_zone(std::string("Europe/Berlin"));
  // More dates than are remembered at once, twice over.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t days = 20'000; days < 20'200; ++days) {
      const CivilDate date = civil_from_days(days);
      const auto midnight = local_midnight(date);
      ASSERT_TRUE(midnight.has_value());
      const auto local = local_date_time(*midnight);
      ASSERT_TRUE(local.has_value());
      EXPECT_EQ(local->date, date);
      EXPECT_EQ(local->hour * 3600 + local->minute * 60 + local->second, 0);
      EXPECT_NE(local_date_time(*midnight - 1)->date, date);
    }
  }
}

}  // namespace
}  // namespace taviscor::platform
