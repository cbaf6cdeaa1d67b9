/*
 * Pins down the text form of ULIDs and the fixed messages of StoreError. The encoder is checked on
 * chosen bit patterns, then new_ulid on a ManualClock, so the time half of an id is known and just
 * the random half varies.
 */
#include "taviscor/store/ids.hpp"

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "taviscor/platform/clock.hpp"
#include "taviscor/store/error.hpp"

namespace taviscor::store {
namespace {

// I, L, O and U are absent, and the characters stand in ascending ASCII order, so comparing ids as
// strings compares their values.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

TEST(UlidTest, EncodesTimeThenRandomBitsInCrockfordBase32) {
  EXPECT_EQ(encode_ulid(0, 0, 0), "00000000000000000000000000");
  // 26 characters could hold 130 bits but the value has 128, so the first character carries three
  // bits and stops at 7.
  EXPECT_EQ(encode_ulid(0xFFFFFFFFFFFFULL, 0xFFFF, ~0ULL), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // The time keeps its low 48 bits only.
  EXPECT_EQ(encode_ulid(0x1000000000000ULL, 0, 0), encode_ulid(0, 0, 0));
  // 1 ms is the lowest time bit, bit 80: character 9 carries bits 80..84.
  EXPECT_EQ(encode_ulid(1, 0, 0), "00000000010000000000000000");
  EXPECT_EQ(encode_ulid(0, 0, 1), "00000000000000000000000001");
  EXPECT_EQ(encode_ulid(1469918176385ULL, 0, 0).substr(0, 10), "01ARYZ6S41");
}

TEST(UlidTest, IdsAreWellFormedAndSortByMillisecond) {
  platform::ManualClock clock(platform::TimePoint(std::chrono::milliseconds(1'700'000'000'000)));
  const std::string a = new_ulid(clock);
  const std::string b = new_ulid(clock);
  for (const auto& id : {a, b, new_ulid()}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 26u);
    EXPECT_LE(id[0], '7');
    EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos);
  }
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
  EXPECT_NE(a.substr(10), b.substr(10));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_LT(a, new_ulid(clock));
  EXPECT_LT(b, new_ulid(clock));

  std::set<std::string> many;
  for (int i = 0; i < 1000; ++i) many.insert(new_ulid(clock));
  EXPECT_EQ(many.size(), 1000u);
}

TEST(UlidTest, AClockBefore1970CountsAsZero) {
  // One day early is -86,400,000 ms; cut to its low 48 bits, that would give a prefix near the top
  // of the range and sort after present-day ids.
  platform::ManualClock clock(platform::TimePoint(std::chrono::seconds(-86400)));
  EXPECT_EQ(new_ulid(clock).substr(0, 10), "0000000000");
}

TEST(StoreErrorTest, DisplaysOnlyItsFixedMessage) {
  // The details name internals such as a table, which message() must leave out.
  const struct {
    StoreError error;
    std::string_view message;
  } cases[] = {
      {StoreError::database("no such table: secret_rows"), "database operation failed"},
      {StoreError::migration("version 1007 modified"), "database migration failed"},
      {StoreError::serialization("bad json at 3"), "serialization error"},
      {StoreError::policy_snapshot("conflicting rules r1 r2"), "policy engine snapshot build failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace taviscor::store
