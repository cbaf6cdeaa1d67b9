#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "audit_test_fixture.hpp"
#include "taviscor/store/repos/activity_log.hpp"
#include "taviscor/store/repos/audit_types.hpp"
#include "taviscor/store/repos/legacy_activity.hpp"

namespace taviscor::store {
namespace {

using testing::ScopedTimeZone;

TEST(LegacyActivityParsersTest, ClassificationTextsTakeTheirFallbacks) {
  const struct {
    std::string_view text;
    AuditType type;
    Action action;
    ThreatLevel level;
  } cases[] = {
      {"request", AuditType::request, Action::allow, ThreatLevel::low},
      {"response", AuditType::response, Action::allow, ThreatLevel::low},
      {"tool", AuditType::tool, Action::allow, ThreatLevel::low},
      {"mcp", AuditType::mcp, Action::allow, ThreatLevel::low},
      {"a2a", AuditType::a2a, Action::allow, ThreatLevel::low},
      {"block", AuditType::request, Action::block, ThreatLevel::low},
      {"translate", AuditType::request, Action::translate, ThreatLevel::low},
      {"hold", AuditType::request, Action::hold, ThreatLevel::low},
      {"medium", AuditType::request, Action::allow, ThreatLevel::medium},
      {"high", AuditType::request, Action::allow, ThreatLevel::high},
      // Audit types and actions are case-sensitive, threat levels are not.
      {"Response", AuditType::request, Action::allow, ThreatLevel::low},
      {"Block", AuditType::request, Action::allow, ThreatLevel::low},
      {"HIGH", AuditType::request, Action::allow, ThreatLevel::high},
      {"Medium", AuditType::request, Action::allow, ThreatLevel::medium},
      // Nothing is trimmed; the empty text falls back.
      {" tool", AuditType::request, Action::allow, ThreatLevel::low},
      {"block ", AuditType::request, Action::allow, ThreatLevel::low},
      {" high", AuditType::request, Action::allow, ThreatLevel::low},
      {"", AuditType::request, Action::allow, ThreatLevel::low},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_audit_type(c.text), c.type);
    EXPECT_EQ(parse_store_action(c.text), c.action);
    EXPECT_EQ(parse_threat_level(c.text), c.level);
  }
  EXPECT_EQ(name_of(AuditType::a2a), "a2a");
  EXPECT_EQ(name_of(Action::translate), "translate");
  EXPECT_EQ(name_of(ThreatLevel::medium), "medium");
}

TEST(LegacyActivityParsersTest, ProcessingTimesBecomeWholeMilliseconds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"125", 125},
      {"125ms", 125},
      {" 12.5ms\t", 13},
      {"12.4", 12},
      {"-2.5", -3},
      {"+7", 7},
      {"1e3ms", 1000},
      {".5", 1},
      {"0", 0},
      {"NaN", 0},
      {"inf", kMax},
      {"-infinity", kMin},
      {"1e400", kMax},
      {"1e-400", 0},
      {"1e19", kMax},
      {"12 ms", std::nullopt},  // what remains after the cut is not trimmed
      {"12msms", std::nullopt},
      {"ms", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"nan(1)", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(absent)")));
    EXPECT_EQ(parse_processing_time_ms(c.text), c.ms);
  }
}

TEST(LegacyActivityParsersTest, LocalTimeTextFollowsTheZone) {
  const struct {
    const char* tz;
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {"UTC", 0, "1970-01-01 00:00:00"},
      {"UTC", -1, "1969-12-31 23:59:59.999"},
      {"UTC", 1704164645007, "2024-01-02 03:04:05.007"},
      {"UTC", 253402300800000, "+10000-01-01 00:00:00"},
      {"UTC", -62167219201000, "-0001-12-31 23:59:59"},
      {"UTC-1", 0, "1970-01-01 01:00:00"},                    // one hour ahead of UTC
      {"UTC-1", 82800000 + 1500, "1970-01-02 00:00:01.500"},  // 1500 ms after a local midnight
      // The hour repeated when summer time ends: two instants, one local text.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729989000000, "2024-10-27 02:30:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729992600000, "2024-10-27 02:30:00"},
      {"America/New_York", 1709337600000, "2024-03-01 19:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.ms));
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(unix_ms_to_local_string(c.ms), c.text);
  }
}

}  // namespace
}  // namespace taviscor::store
