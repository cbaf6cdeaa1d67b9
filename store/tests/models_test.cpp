/*
 * Checks that rows read from a SQLite database become typed structs, and that a value of the wrong
 * storage type turns the whole read into an error. Each fixture test gets its own migrated
 * database file, changes it with raw SQL through one pooled connection, then passes a query and a
 * row reader to a shared helper that prepares the statement and collects the rows. Several tests
 * also rely on rows that the migrations insert. The last test needs no database and compares the
 * JSON text written for policy decisions.
 */
#include "taviscor/store/models.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/store/store.hpp"
#include "temp_dir.hpp"

namespace taviscor::store {
namespace {

using testing::exec;
using testing::TempDir;

class ModelsTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the bodies can use both
  // optionals unchecked.
  void SetUp() override {
    // Migration and connection must name the same file, because the tests expect the migrated
    // tables and their seeded rows.
    ASSERT_TRUE(run_framework_migrations(dir_.file("taviscor.db")).has_value());
    auto store = TaviscorStore::connect("sqlite:" + dir_.file("taviscor.db").string());
    ASSERT_TRUE(store.has_value());
    auto connection = store->acquire();
    ASSERT_TRUE(connection.has_value());
    // The connection was acquired before the store is moved, so this relies on an acquired
    // connection staying usable after its store moves.
    store_.emplace(std::move(*store));
    connection_.emplace(std::move(*connection));
  }

  // The first dereference opens the optional, the second reaches the connection inside the pooled
  // handle. Valid only after SetUp has succeeded.
  Connection& c() { return **connection_; }

  // T must be named by the caller, while the reader type is deduced. A prepare error and a row
  // error come back through the same Result, so a caller can't tell from success or failure alone
  // which step failed.
  template <typename T, typename Reader>
  Result<std::vector<T>> read(std::string_view sql, Reader reader) {
    auto statement = c().prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    return read_all<T>(*statement, reader);
  }

  // Members are destroyed in reverse order: the connection goes first, then the store, then the
  // directory holding the database file.
  TempDir dir_;
  std::optional<TaviscorStore> store_;
  std::optional<PooledConnection> connection_;
};

TEST_F(ModelsTest, RowsAreReadByColumnNameInAnyOrder) {
  // Parents are left out: foreign keys are off for this fixture only.
  exec(c(), R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO live_monitoring (id, trail_id, external_flow_id, chat_id, app_id, host_id, path, phase, status, current_signal, highest_risk_score, updated_at)
VALUES ('l', NULL, 'f', NULL, 'a', 'h', NULL, 'p', 's', 'c', NULL, 1);
INSERT INTO signals (id, audit_id, live_id, legacy_row_id, detector, gate, score, triggered, created_at, meta_json)
VALUES ('s1', NULL, 'l', 5, 'pii', 'input', 0.25, 1, 10, '{}'), ('s2', 'a', NULL, NULL, 'pi', 'output', NULL, 0, 11, NULL);
PRAGMA foreign_keys = ON;
)sql");
  // The columns are listed in reverse, so a reader that went by position would put meta_json where
  // id belongs. ORDER BY id fixes s1 at index 0 and s2 at index 1.
  auto rows = read<SignalRow>(
      "SELECT meta_json, created_at, triggered, score, gate, detector, legacy_row_id, "
      "live_id, audit_id, id FROM signals ORDER BY id",
      read_signal_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  ASSERT_EQ(rows->size(), 2u);
  const SignalRow& s1 = (*rows)[0];
  EXPECT_EQ(s1.id, "s1");
  EXPECT_EQ(s1.audit_id, std::nullopt);
  EXPECT_EQ(s1.live_id, "l");
  EXPECT_EQ(s1.legacy_row_id, 5);
  EXPECT_EQ(s1.score, 0.25);
  EXPECT_EQ(s1.triggered, 1);
  EXPECT_EQ(s1.meta_json, "{}");
  // The second row separates zero from NULL: triggered is a stored 0, while score is NULL and must
  // arrive as an empty optional.
  EXPECT_EQ((*rows)[1].triggered, 0);
  EXPECT_EQ((*rows)[1].score, std::nullopt);

  auto sets = read<PolicySetRow>("SELECT * FROM policy_sets", read_policy_set_row);
  ASSERT_TRUE(sets.has_value());
  ASSERT_EQ(sets->size(), 1u);
  EXPECT_EQ((*sets)[0].id, "01default000000000000000000");
  EXPECT_EQ((*sets)[0].enabled, 1);

  auto defaults =
      read<PolicyDefaultRow>("SELECT * FROM policy_defaults ORDER BY rowid", read_policy_default_row);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->size(), 5u);
}

TEST_F(ModelsTest, AValueOfTheWrongStorageTypeFailsTheWholeList) {
  // Changes the seeded 1 to 0, so the successful read at the end also shows that 0 is accepted as
  // an ordinary value.
  exec(c(), "UPDATE policy_sets SET enabled = 0");
  // Each query departs from a readable row in one respect. Values that could be converted without
  // loss must still fail: the text '1' and the real 0.0 are not integers. In the last case the
  // first row is good and only the appended one has a NULL enabled, yet no partial list may come
  // back.
  const struct {
    const char* name;
    const char* sql;
  } failing[] = {
      {"missing column", "SELECT id, name, priority, scope, created_at, updated_at FROM policy_sets"},
      {"text in an integer field",
       "SELECT id, name, priority, '1' AS enabled, scope, created_at, updated_at "
       "FROM policy_sets"},
      {"real in an integer field",
       "SELECT id, name, 0.0 AS priority, enabled, scope, created_at, updated_at "
       "FROM policy_sets"},
      {"NULL in a required field",
       "SELECT id, NULL AS name, priority, enabled, scope, created_at, updated_at "
       "FROM policy_sets"},
      {"integer in a text field",
       "SELECT 7 AS id, name, priority, enabled, scope, created_at, updated_at "
       "FROM policy_sets"},
      {"one bad row among good ones",
       "SELECT id, name, priority, enabled, scope, created_at, updated_at "
       "FROM policy_sets UNION ALL SELECT 'x', 'y', 0, NULL, 'g', 1, 1"},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    auto rows = read<PolicySetRow>(f.sql, read_policy_set_row);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), "database operation failed");
  }
  auto ok = read<PolicySetRow>("SELECT * FROM policy_sets", read_policy_set_row);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].enabled, 0);

  // An integer where a float is optional is not a float either.
  auto live = read<LiveEventRow>(
      "SELECT 'e' AS id, 'l' AS live_id, NULL AS legacy_row_id, 't' AS event_type, "
      "'s' AS signal_type, 1 AS timestamp, '{}' AS data_json, 3 AS latency_ms",
      read_live_event_row);
  EXPECT_FALSE(live.has_value());
}

// The NULL row spoils a read of the full table, but the same reader succeeds when the WHERE clause
// leaves that row out. The stored value is JSON text, so its quotes are part of the expected
// string.
TEST_F(ModelsTest, ASettingWithoutUpdatedAtCannotBeRead) {
  exec(c(), "INSERT INTO settings (key, value, updated_at) VALUES ('broken', 'true', NULL)");
  auto all = read<SettingRow>("SELECT key, value, updated_at FROM settings", read_setting_row);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "database operation failed");
  auto one = read<SettingRow>("SELECT * FROM settings WHERE key = 'detection_mode'", read_setting_row);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)[0].value, "\"protect\"");
}

TEST_F(ModelsTest, LegacyMonitoringRowsReadASignalTypeOfNullAsEmpty) {
  exec(c(),
       "INSERT INTO monitoring_logs (flow_id, timestamp, signal_type, latency, data) "
       "VALUES ('f', 1700000000.25, NULL, NULL, '{}')");
  // The query does the conversion, not the reader: 1700000000.25 seconds times 1000 is cast to the
  // integer 1700000000250, and COALESCE turns the NULL signal_type into an empty string.
  auto rows = read<LegacyMonitoringLogRow>(
      "SELECT id, flow_id, CAST(timestamp * 1000.0 AS INTEGER) AS timestamp_ms, COALESCE(signal_type, '') AS "
      "signal_type, latency, data, app_name, chat_id FROM monitoring_logs",
      read_legacy_monitoring_log_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].signal_type, "");
  EXPECT_EQ((*rows)[0].timestamp_ms, 1700000000250);
}

TEST_F(ModelsTest, ALegacyActivityTimestampThatIsNoDateFailsTheImportQuery) {
  exec(c(), R"sql(
INSERT INTO activity_logs (request_id, request_type, action, source_application, destination_host, processing_time, timestamp, threat_level, confidence)
VALUES ('r1', 'request', 'allow', 'App', 'host', '12ms', '2024-01-02 03:04:05', 'low', '0.5');
)sql");
  // For text it can't parse as a date, strftime returns NULL, which passes through the cast and
  // the multiplication into timestamp_ms. SQLite takes the text as UTC, so 2024-01-02 03:04:05
  // gives 1704164645 seconds, then 1704164645000.
  constexpr std::string_view kQuery =
      "SELECT request_id, request_type, action, source_application, destination_host, processing_time, "
      "CAST(strftime('%s', timestamp) AS INTEGER) * 1000 AS timestamp_ms, threat_level, confidence, "
      "original_content, audit_data, translated_content, user_decision FROM activity_logs "
      "ORDER BY timestamp ASC, request_id ASC";
  auto good = read<LegacyActivityLogRow>(kQuery, read_legacy_activity_log_row);
  ASSERT_TRUE(good.has_value()) << good.error().detail;
  EXPECT_EQ((*good)[0].timestamp_ms, 1704164645000);
  EXPECT_EQ((*good)[0].processing_time, "12ms");
  EXPECT_EQ((*good)[0].original_content, std::nullopt);

  exec(c(), R"sql(
INSERT INTO activity_logs (request_id, request_type, action, source_application, destination_host, processing_time, timestamp, threat_level, confidence)
VALUES ('r2', 'request', 'allow', 'App', 'host', '1', 'yesterday-ish', 'low', '0.5');
)sql");
  // The good row r1 is still in the table, so a single unparsable timestamp fails the import of
  // both.
  auto bad = read<LegacyActivityLogRow>(kQuery, read_legacy_activity_log_row);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "database operation failed");
}

TEST(PolicyDecisionRowTest, WritesFourStringMembersInOrder) {
  const PolicyDecisionRow row{"a\"b", "app", "block\n", "2024-01-02 03:04:05"};
  // In the raw literal, \" and \n are each two characters, a backslash and the next one, which is
  // the escaped form JSON needs for the quote and newline in the row.
  EXPECT_EQ(
      policy_decision_row_json(row),
      R"({"identifier":"a\"b","item_type":"app","decision":"block\n","updated_at":"2024-01-02 03:04:05"})");
  EXPECT_EQ(policy_decision_rows_json({}), "[]");
  EXPECT_EQ(policy_decision_rows_json({row, row}),
            "[" + policy_decision_row_json(row) + "," + policy_decision_row_json(row) + "]");
}

}  // namespace
}  // namespace taviscor::store
