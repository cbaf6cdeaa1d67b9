/*
 * Fixture rows go in by two paths: audits, registry items and live flows through the repositories,
 * policy rows and settings as SQL text. Times hang on a local midnight worked out once per
 * process, so a row can be placed a millisecond to either side of the day's start. Reads go
 * through a read model that looks at the fixture's own clock, so moving that clock moves what
 * counts as today.
 */
#pragma once

// A migrated store on a manual clock, and the verbs the read-model tests
// use to build small fixtures through the repositories.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "migrated_store.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/local_calendar.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/repos/policy.hpp"
#include "taviscor/store/repos/settings.hpp"
#include "taviscor/store/views/read_model.hpp"

namespace taviscor::store::testing {

// Milliseconds in 24 hours. Stepping back from kMidnight by this lands on another local midnight
// as long as the zone keeps its offset.
inline constexpr std::int64_t kDay = 86'400'000;

// Local midnight of 2026-03-07 in the process's zone (TZ; the tests run
// under several). Found apart from the code under test: UTC midnight of that
// date moved by the zone's offset there, which holds for the zones the tests
// use (none changes its clocks near that day).
inline std::int64_t local_midnight_2026_03_07() {
  constexpr std::int64_t kUtcMidnight = 1772841600;  // 2026-03-07 00:00:00 UTC
  const auto local = platform::local_date_time(kUtcMidnight);
  if (!local) return kUtcMidnight * 1000;
  // Reads the local wall time as if it were UTC, so its distance from kUtcMidnight is the zone's
  // offset. At UTC+2 the wall shows 02:00, the distance is 7200 s, and local midnight lies 7200 s
  // before the UTC one. At UTC-5 it shows 19:00 on the 6th; the day count makes the distance
  // -18000 s, so midnight falls five hours later.
  const std::int64_t local_as_utc = platform::days_from_civil(local->date) * 86'400 + local->hour * 3600 +
                                    local->minute * 60 + local->second;
  return (kUtcMidnight - (local_as_utc - kUtcMidnight)) * 1000;
}

inline const std::int64_t kMidnight = local_midnight_2026_03_07();    // 2026-03-07 00:00:00 local
// Must stay below kMidnight, which its initialiser reads. The step is 845 minutes, or 50'700'000
// ms.
inline const std::int64_t kNow = kMidnight + (14 * 60 + 5) * 60'000;  // 2026-03-07 14:05:00 local

// Tests fill this with designated initialisers, which C++ wants in declaration order, so moving a
// field breaks the callers.
struct AuditSpec {
  std::string id;
  std::string app = "chat-app";
  std::string host = "api.example.com";
  std::int64_t ts = kNow;
  Action action = Action::allow;
  ThreatLevel threat = ThreatLevel::low;
  AuditType type = AuditType::request;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> trail;
  std::optional<std::string> chat;
  std::optional<std::int64_t> latency;
  std::optional<std::string> user_action;
};

class ViewsTest : public MigratedStoreTest {
 protected:
  platform::ManualClock clock_{platform::TimePoint(std::chrono::milliseconds(kNow))};

  // Hands over the address of clock_, so a later set_now is seen by reads already made. The result
  // must not outlive the fixture.
  views::ReadModel reads() const { return views::ReadModel(store(), {.clock = &clock_}); }

  void set_now(std::int64_t ms) { clock_.set(platform::TimePoint(std::chrono::milliseconds(ms))); }

  // A failed ASSERT leaves just this helper; the calling test runs on with the failure recorded.
  void sql(std::string_view text) {
    auto connection = store().acquire();
    ASSERT_TRUE(connection.has_value());
    auto done = (*connection)->execute_script(text);
    ASSERT_TRUE(done.has_value()) << done.error().detail << " in " << text;
  }

  void record(const AuditSpec& spec) {
    RecordActivityAudit record;
    record.audit_id = spec.id;
    record.trail_id = spec.trail;
    record.chat_id = spec.chat;
    record.source_application = spec.app;
    record.destination_host = spec.host;
    record.audit_type = spec.type;
    record.action = spec.action;
    record.threat_level = spec.threat;
    record.timestamp_ms = spec.ts;
    record.input_text = spec.input;
    record.output_text = spec.output;
    record.total_latency_ms = spec.latency;
    record.user_action = spec.user_action;
    auto done = AuditRepo(store()).record_activity_audit(record);
    ASSERT_TRUE(done.has_value()) << done.error().detail;
  }

  // A registry item of `kind`; returns its id.
  std::string item(std::string_view kind, std::string_view key,
                   std::optional<std::string> metadata = std::nullopt,
                   std::optional<std::string> display_name = std::nullopt) {
    auto row = LiveRepo(store()).upsert_registry(kind, key, display_name, metadata, kNow);
    EXPECT_TRUE(row.has_value());
    return row ? row->id : std::string();
  }

  // A live flow of app and host keys; returns its live id.
  std::string flow(std::string_view flow_id, std::string_view app, std::string_view host,
                   std::string_view signal, std::int64_t updated_at,
                   std::optional<std::string> chat = std::nullopt,
                   std::optional<double> score = std::nullopt) {
    LiveFlowUpdate update;
    update.flow_id = std::string(flow_id);
    update.chat_id = std::move(chat);
    // Both items are upserted first because the flow row refers to them by id. The upsert also
    // sets the item's kind again, so a test that changes a kind by hand does it after its last
    // flow.
    update.app_id = item("app", app);
    update.host_id = item("host", host);
    update.signal_type = std::string(signal);
    update.score = score;
    update.updated_at = updated_at;
    auto row = LiveRepo(store()).upsert_live_monitoring(update);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().detail);
    return row ? row->id : std::string();
  }

  void policy_set(std::string_view id, std::string_view name, std::int64_t priority, bool enabled) {
    // The arguments are pasted between single quotes as they come, here and in the helpers below,
    // so they must contain no single quote.
    sql("INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) VALUES ('" +
        std::string(id) + "', '" + std::string(name) + "', " + std::to_string(priority) + ", " +
        (enabled ? "1" : "0") + ", 'global', 0, 0)");
  }

  // A rule with literal match JSON text (which may be malformed on purpose).
  void rule(std::string_view id, std::string_view set, std::string_view effect, std::string_view match_json,
            std::int64_t updated_at = 1000, std::int64_t priority = 0) {
    sql("INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, condition_json, "
        "created_at, "
        "updated_at) VALUES ('" +
        std::string(id) + "', '" + std::string(set) + "', " + std::to_string(priority) + ", '" +
        std::string(effect) + "', '" + std::string(match_json) + "', NULL, 0, " + std::to_string(updated_at) +
        ")");
  }

  void setting(std::string_view key, std::string_view json_text) {
    // Replaces a row of the same key, so a test can set a key that the migrated store already has.
    sql("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('" + std::string(key) + "', '" +
        std::string(json_text) + "', 5)");
  }

  void policy_action(std::string_view id, std::string_view decision, std::int64_t created_at) {
    sql("INSERT INTO policy_action_history (id, flow_id, decision, item_type, identifier, created_at) VALUES "
        "('" +
        std::string(id) + "', 'f', '" + std::string(decision) + "', 'app', 'x', " +
        std::to_string(created_at) + ")");
  }
};

}  // namespace taviscor::store::testing
