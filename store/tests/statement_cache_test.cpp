// The statement layer: texts prepared once per connection and lent out,
// and the column tables that both read rows and write select lists.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/store.hpp"
#include "temp_dir.hpp"

namespace taviscor::store {
namespace {

using testing::exec;
using testing::TempDir;

// Counts the statements SQLite itself holds for this connection, whether the cache keeps them or
// not, so a leaked one would show up as well.
int prepared_statements(Connection& connection) {
  int n = 0;
  // A null statement asks for the first in the connection's list; passing the current one asks for
  // the next.
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    ++n;
  }
  return n;
}

Result<std::int64_t> read_x(const Row& row) { return row.integer("x"); }

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each in-memory database belongs to its own connection, so the tests share no tables or kept
    // statements.
    auto opened = Connection::open(":memory:");
    ASSERT_TRUE(opened.has_value());
    connection_.emplace(std::move(*opened));
    exec(c(), "CREATE TABLE t (x INTEGER)");
  }
  Connection& c() { return *connection_; }

  // Optional because the connection can be opened, and the opening checked, no earlier than SetUp.
  std::optional<Connection> connection_;
};

TEST_F(StatementCacheTest, ATextIsPreparedOnceAndRewoundAfterEachUse) {
  for (std::int64_t i = 0; i < 100; ++i) ASSERT_TRUE(c().execute("INSERT INTO t (x) VALUES (?1)", i));
  for (int round = 0; round < 3; ++round) {
    auto rows = c().query_all<std::int64_t>("SELECT x FROM t WHERE x >= ?1 ORDER BY x", read_x, 98);
    ASSERT_TRUE(rows.has_value()) << rows.error().detail;
    EXPECT_EQ(*rows, (std::vector<std::int64_t>{98, 99}));
  }
  // 100 inserts and 3 queries leave two statements, one for each text. The CREATE TABLE from SetUp
  // leaves none behind.
  EXPECT_EQ(prepared_statements(c()), 2);
  // Kept statements hold no read and no copy of the values bound last.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c().handle(), nullptr); s;
       s = sqlite3_next_stmt(c().handle(), s)) {
    // A statement counts as busy once stepped and neither finished nor reset; left that way, a
    // read could hold its lock on the database.
    EXPECT_FALSE(sqlite3_stmt_busy(s));
    // The expanded text shows bound values in place of the parameters. The last ones were 99 for
    // the insert and 98 for the query, so finding either would mean the bindings were not cleared.
    // SQLite allocates the string, and sqlite3_free must release it.
    char* expanded = sqlite3_expanded_sql(s);
    ASSERT_NE(expanded, nullptr);
    EXPECT_EQ(std::string(expanded).find("99"), std::string::npos) << expanded;
    EXPECT_EQ(std::string(expanded).find("98"), std::string::npos) << expanded;
    sqlite3_free(expanded);
  }

  // The table holds 0 to 99, so no row matches. query_required makes that an error and puts the
  // given label in its detail.
  auto missing = c().query_required<std::int64_t>("the row", "SELECT x FROM t WHERE x < 0", read_x);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "database operation failed");
  EXPECT_NE(missing.error().detail.find("the row"), std::string::npos);
}

// The same text used while its kept statement is still stepping gets a
// statement of its own; neither disturbs the other.
TEST_F(StatementCacheTest, TheSameTextWhileItRunsGetsAStatementOfItsOwn) {
  exec(c(), "INSERT INTO t (x) VALUES (1), (2), (3)");
  constexpr std::string_view kAll = "SELECT x FROM t ORDER BY x";
  // The loan lasts as long as outer does, and the statement stays on its first row while the same
  // text runs again below.
  auto outer = c().cached(kAll);
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE((*outer)->step().value_or(false));
  EXPECT_EQ((*outer)->row().integer("x").value_or(-1), 1);
  auto inner = c().query_all<std::int64_t>(kAll, read_x);
  ASSERT_TRUE(inner.has_value()) << inner.error().detail;
  EXPECT_EQ(*inner, (std::vector<std::int64_t>{1, 2, 3}));
  // The outer statement goes on to 2. Had the inner query shared and rewound it, this step would
  // not continue from where it stood.
  ASSERT_TRUE((*outer)->step().value_or(false));
  EXPECT_EQ((*outer)->row().integer("x").value_or(-1), 2);
}

// SQLite prepares a kept statement anew after a schema change; its columns
// are read by their new names.
TEST_F(StatementCacheTest, AKeptStatementReadsTheColumnsOfAChangedSchema) {
  exec(c(), "INSERT INTO t (x) VALUES (7)");
  // optional_integer allows for a null value, not for a missing column: before the ALTER TABLE,
  // reading y is an error.
  const auto read_y = [](const Row& row) { return row.optional_integer("y"); };
  auto before = c().query_all<std::optional<std::int64_t>>("SELECT * FROM t", read_y);
  ASSERT_FALSE(before.has_value()) << "no column y yet";
  exec(c(), "ALTER TABLE t ADD COLUMN y INTEGER; UPDATE t SET y = 8");
  // The text is the same as before, so column positions remembered from the first run would no
  // longer fit: * now covers x and y.
  auto after = c().query_all<std::optional<std::int64_t>>("SELECT * FROM t", read_y);
  ASSERT_TRUE(after.has_value()) << after.error().detail;
  EXPECT_EQ(*after, (std::vector<std::optional<std::int64_t>>{8}));
}

// Columns are found by name whatever order a reader asks for them in, and
// of two columns with one name the first is read.
TEST_F(StatementCacheTest, ColumnsAreFoundByNameInAnyOrderTheFirstOfANameWins) {
  const auto read = [](const Row& row) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    // The names repeat, go backwards and skip, so a reader that expects columns in select order
    // must still find each one. For the first row a, b, c, c, a, d gives 1, 2, 3, 3, 1, 4.
    for (const char* name : {"a", "b", "c", "c", "a", "d", "b", "e", "d", "e", "a"}) {
      TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t value, row.integer(name));
      out.push_back(value);
    }
    return out;
  };
  // The second row, 6 to 10, is read with the names of the first SELECT, which is where SQLite
  // takes them from in a UNION ALL.
  auto unique = c().query_all<std::vector<std::int64_t>>(
      "SELECT 1 AS a, 2 AS b, 3 AS c, 4 AS d, 5 AS e "
      "UNION ALL SELECT 6, 7, 8, 9, 10",
      read);
  ASSERT_TRUE(unique.has_value()) << unique.error().detail;
  EXPECT_EQ(*unique, (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 3, 1, 4, 2, 5, 4, 5, 1},
                                                             {6, 7, 8, 8, 6, 9, 7, 10, 9, 10, 6}}));
  // Columns 6 to 10 repeat the names a to e. If the last of a name won, the result would begin
  // with 6 instead of 1.
  auto repeated = c().query_all<std::vector<std::int64_t>>(
      "SELECT 1 AS a, 2 AS b, 3 AS c, 4 AS d, 5 AS e, 6 AS a, 7 AS b, 8 AS c, 9 AS d, 10 AS e", read);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().detail;
  EXPECT_EQ(*repeated, (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 3, 1, 4, 2, 5, 4, 5, 1}}));
}

// Many distinct texts: the cache stays bounded and every text still runs.
TEST_F(StatementCacheTest, TheCacheStaysBoundedAndEvictedTextsStillRun) {
  // The number is part of the text and not bound, so each round is a new text for the cache.
  for (int i = 0; i < 300; ++i) {
    auto value = c().query_required<std::int64_t>("value", "SELECT " + std::to_string(i) + " AS x", read_x);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, i);
  }
  EXPECT_LE(prepared_statements(c()), 128);
  // This text was first used 299 others ago, far beyond the bound, and must still give its value.
  EXPECT_EQ(c().query_required<std::int64_t>("value", "SELECT 0 AS x", read_x).value_or(-1), 0);
}

// A pooled connection keeps its statements between users and is lent again,
// not closed for them.
TEST(StatementCachePoolTest, APooledConnectionWithKeptStatementsIsLentAgain) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  auto store = TaviscorStore::connect("sqlite:" + file.string(), {.max_connections = 1});
  ASSERT_TRUE(store.has_value());
  for (int i = 0; i < 3; ++i) {
    // The connection goes back at the end of each round, and with a limit of one the next round
    // would wait if it did not.
    auto connection = store->acquire();
    ASSERT_TRUE(connection.has_value());
    auto n =
        (*connection)->query_required<std::int64_t>("count", "SELECT COUNT(*) AS x FROM settings", read_x);
    ASSERT_TRUE(n.has_value()) << n.error().detail;
  }
  // Three loans but a single opening: kept statements did not make the pool throw the connection
  // away.
  EXPECT_EQ(store->pool()->stats().opened_total, 1u);
}

// Every table's record reads through its select list from the migrated
// schema: a column table naming a column the table lacks fails here.
TEST(ColumnTablesTest, EveryTableRecordReadsThroughItsSelectList) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  auto store = TaviscorStore::connect("sqlite:" + file.string());
  ASSERT_TRUE(store.has_value());
  auto connection = store->acquire();
  ASSERT_TRUE(connection.has_value());
  Connection& c = **connection;
  // Foreign keys are off so that rows can be written with few columns and no regard to references.
  // settings, policy_sets and policy_defaults get no row here; theirs come from the migrations.
  exec(c, R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO registries (id, kind, key, created_at, updated_at) VALUES ('r', 'app', 'k', 1, 2);
INSERT INTO audit_trails (id, app_id, host_id, created_at) VALUES ('t', 'r', 'r', 1);
INSERT INTO audit_results (id, action, threat_level, created_at) VALUES ('res', 'allow', 'low', 1);
INSERT INTO audits (id, trail_id, audit_type, start_ts) VALUES ('a', 't', 'request', 1);
INSERT INTO audit_content (audit_id) VALUES ('a');
INSERT INTO metrics (id, audit_id) VALUES ('m', 'a');
INSERT INTO feedback (id, audit_id, user_action, created_at) VALUES ('f', 'a', 'override_allow', 1);
INSERT INTO live_monitoring (id, external_flow_id, app_id, host_id, phase, status, current_signal, updated_at)
VALUES ('l', 'f', 'r', 'r', 'p', 's', 'c', 1);
INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json) VALUES ('e', 'l', 't', 's', 1, '{}');
INSERT INTO signals (id, detector, gate, triggered, created_at) VALUES ('s', 'd', 'g', 0, 1);
INSERT INTO policy_decisions (identifier, item_type, decision) VALUES ('i', 'app', 'block');
INSERT INTO policy_rules (id, policy_set_id, effect, match_json, created_at, updated_at)
VALUES ('pr', '01default000000000000000000', 'allow', '{}', 1, 1);
PRAGMA foreign_keys = ON;
)sql");
  // The record type appears in no parameter, so it cannot be deduced; that is why the calls below
  // spell out operator() with the type.
  const auto reads = [&]<typename T>(std::string_view table) {
    SCOPED_TRACE(table);
    auto rows = c.query_all<T>("SELECT " + select_list<T>() + " FROM " + std::string(table), read_row<T>);
    ASSERT_TRUE(rows.has_value()) << rows.error().detail;
    // With no rows the reader would never run and the check would prove nothing, so a new table
    // needs a row above.
    EXPECT_FALSE(rows->empty());
  };
  reads.operator()<SignalRow>("signals");
  reads.operator()<LiveMonitoringRow>("live_monitoring");
  reads.operator()<RegistryRow>("registries");
  reads.operator()<LiveEventRow>("live_events");
  reads.operator()<AuditResultRow>("audit_results");
  reads.operator()<AuditContentRow>("audit_content");
  reads.operator()<MetricRow>("metrics");
  reads.operator()<AuditTrailRow>("audit_trails");
  reads.operator()<FeedbackRow>("feedback");
  reads.operator()<AuditRow>("audits");
  reads.operator()<SettingRow>("settings");
  reads.operator()<PolicySetRow>("policy_sets");
  reads.operator()<PolicyRuleRow>("policy_rules");
  reads.operator()<PolicyDefaultRow>("policy_defaults");
  reads.operator()<PolicyDecisionRow>("policy_decisions");
  // Written times are numbers and seeded ones are text, so the cast gives readers one type. The
  // alias is needed because columns are found by name.
  EXPECT_EQ(select_list<SettingRow>(), "key, value, CAST(updated_at AS TEXT) AS updated_at");
}

}  // namespace
}  // namespace taviscor::store
