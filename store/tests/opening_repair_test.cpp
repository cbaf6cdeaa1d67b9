#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store_test_support.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/store/opening.hpp"
#include "taviscor/store/store.hpp"
#include "temp_dir.hpp"

namespace taviscor::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_rows;
using testing::raw_connection;
using testing::TempDir;

// The context tables as an older build left them: their app and host keys
// still reference `apps` and `hosts`. Rows: a trail of a known app, a trail
// of an app id nobody has, a live row of a known trail and one whose trail
// is gone (with a host id nobody has), and an audit of the first trail.
constexpr const char* kOldContextTables = R"sql(
PRAGMA foreign_keys = OFF;
DROP TABLE live_monitoring;
DROP TABLE audit_trails;
CREATE TABLE audit_trails (
    id TEXT PRIMARY KEY NOT NULL, chat_id TEXT, app_id TEXT NOT NULL, host_id TEXT NOT NULL,
    created_at INTEGER NOT NULL, ended_at INTEGER, final_decision TEXT, risk_score REAL,
    FOREIGN KEY (app_id) REFERENCES apps (id), FOREIGN KEY (host_id) REFERENCES hosts (id));
CREATE TABLE live_monitoring (
    id TEXT PRIMARY KEY NOT NULL, trail_id TEXT, external_flow_id TEXT NOT NULL UNIQUE, chat_id TEXT,
    app_id TEXT NOT NULL, host_id TEXT NOT NULL, path TEXT, phase TEXT NOT NULL, status TEXT NOT NULL,
    current_signal TEXT NOT NULL, highest_risk_score REAL, updated_at INTEGER NOT NULL,
    FOREIGN KEY (trail_id) REFERENCES audit_trails (id), FOREIGN KEY (app_id) REFERENCES apps (id),
    FOREIGN KEY (host_id) REFERENCES hosts (id));
INSERT INTO apps (id, process_id, name) VALUES ('app-1', 42, 'com.example.app');
INSERT INTO hosts (id, url, name) VALUES ('host-1', 'api.example.com', 'Example API');
INSERT INTO audit_trails VALUES ('trail-1', 'chat-1', 'app-1', 'host-1', 1000, 2000, 'block', 0.75);
INSERT INTO audit_trails VALUES ('trail-2', NULL, 'app-9', 'host-1', 3000, NULL, NULL, NULL);
INSERT INTO live_monitoring VALUES ('live-1', 'trail-1', 'flow-1', 'chat-1', 'app-1', 'host-1', '/v1', 'request',
                                    'active', 'none', 0.5, 5000);
INSERT INTO live_monitoring VALUES ('live-2', 'trail-gone', 'flow-2', NULL, 'app-1', 'host-9', NULL, 'response',
                                    'done', 'pii', NULL, 6000);
INSERT INTO audit_results (id, action, threat_level, meta_json, created_at) VALUES ('result-1', 'block', 'high', NULL, 1000);
INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts, end_ts) VALUES ('audit-1', 'trail-1', 'request', 'result-1', 1000, 1000);
)sql";

std::vector<std::string> referenced_tables(Connection& c, const char* table) {
  auto rows = query_rows(c, std::string("SELECT \"table\" FROM pragma_foreign_key_list('") + table + "')");
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Records the text of every statement the connection runs (not the inner
// statements SQLite runs for a table-valued pragma, whose text begins "--").
class StatementLog {
 public:
  explicit StatementLog(Connection& c) : db_(c.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int record(unsigned, void* self, void*, void* sql) {
    const std::string text = static_cast<const char*>(sql);
    if (!text.starts_with("--")) static_cast<StatementLog*>(self)->statements_.push_back(text);
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

class ForeignKeyRepairTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run_framework_migrations(file()).has_value()); }

  std::filesystem::path file() const { return dir_.file("taviscor.db"); }

  void make_old_context_tables() {
    auto c = raw_connection(file());
    exec(c, kOldContextTables);
  }

  // One connection only, so the test sees the very connection the repair used.
  TaviscorStore connect() const {
    auto store = TaviscorStore::connect("sqlite:" + file().string(), {.max_connections = 1});
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }

  static Connection open_plain(const std::filesystem::path& file) {
    auto c = Connection::open(file);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  TempDir dir_;
};

TEST_F(ForeignKeyRepairTest, MigrateRebuildsOldKeysKeepingEveryRow) {
  make_old_context_tables();
  auto before = raw_connection(file());
  const auto trails_before = query_rows(before, "SELECT * FROM audit_trails ORDER BY id");
  ASSERT_EQ(trails_before.size(), 2u);

  const TaviscorStore store = connect();
  auto migrated = store.migrate();
  ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;

  auto c = raw_connection(file());
  EXPECT_EQ(referenced_tables(c, "audit_trails"), (std::vector<std::string>{"registries", "registries"}));
  EXPECT_EQ(referenced_tables(c, "live_monitoring"),
            (std::vector<std::string>{"audit_trails", "registries", "registries"}));
  EXPECT_EQ(referenced_tables(c, "audits"), (std::vector<std::string>{"audit_results", "audit_trails"}));

  EXPECT_EQ(query_rows(c, "SELECT * FROM audit_trails ORDER BY id"), trails_before);
  EXPECT_EQ(query_rows(c, "SELECT * FROM live_monitoring ORDER BY id"),
            (std::vector<std::string>{
                "live-1|trail-1|flow-1|chat-1|app-1|host-1|/v1|request|active|none|0.5|5000",
                "live-2|NULL|flow-2|NULL|app-1|host-9|NULL|response|done|pii|NULL|6000",
            }));
  EXPECT_EQ(query_rows(c, "SELECT id, kind, key, display_name, metadata_json FROM registries ORDER BY id"),
            (std::vector<std::string>{
                "app-1|app|com.example.app|com.example.app|{\"process_id\":42}",
                "app-9|app|legacy-app:app-9|legacy-app:app-9|{\"legacy_orphan\":1}",
                "host-1|host|api.example.com|Example API|NULL",
                "host-9|host|legacy-host:host-9|legacy-host:host-9|{\"legacy_orphan\":1}",
            }));
  EXPECT_EQ(query_int(c,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
                      "'idx_live_monitoring_updated_at', 'idx_live_monitoring_chat_id')"),
            2);
  // The trails' indexes that no read needs are gone for good: the rebuild
  // after the migrations does not bring them back.
  EXPECT_EQ(query_int(c,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
                      "'idx_audit_trails_created_at', 'idx_audit_trails_chat_id')"),
            0);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_new'"), 0);
  EXPECT_TRUE(query_rows(c, "PRAGMA foreign_key_check").empty());

  // Enforcement is back on for the connection the repair used.
  auto used = store.acquire();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(query_rows(**used, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST_F(ForeignKeyRepairTest, RepairedOrCurrentFilesRunNoStatementAfterTheKeyLists) {
  for (const bool old_keys : {false, true}) {
    SCOPED_TRACE(old_keys ? "after a repair" : "current schema");
    if (old_keys) {
      make_old_context_tables();
      ASSERT_TRUE(connect().migrate().has_value());
    }
    auto c = open_plain(file());
    StatementLog log(c);
    ASSERT_TRUE(repair_context_foreign_keys_to_registries(c).has_value());
    ASSERT_EQ(log.statements().size(), 4u);
    EXPECT_NE(log.statements()[0].find("sqlite_master"), std::string::npos);
    EXPECT_NE(log.statements()[1].find("sqlite_master"), std::string::npos);
    EXPECT_NE(log.statements()[2].find("pragma_foreign_key_list"), std::string::npos);
    EXPECT_NE(log.statements()[3].find("pragma_foreign_key_list"), std::string::npos);
  }
}

TEST_F(ForeignKeyRepairTest, RebuildRunsInOneTransactionWithKeysOffAroundIt) {
  make_old_context_tables();
  auto c = open_plain(file());
  exec(c, "PRAGMA foreign_keys = ON");
  const auto triggers_before =
      query_rows(c, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  StatementLog log(c);
  ASSERT_TRUE(repair_context_foreign_keys_to_registries(c).has_value());
  const auto& s = log.statements();
  // The probes, the switch, the rebuild's statements and the triggers set
  // aside and created again around them.
  ASSERT_GE(s.size(), 4u + 2u + 16u + 2u);
  EXPECT_EQ(s[4], "PRAGMA foreign_keys = OFF");
  EXPECT_EQ(s[5], "BEGIN IMMEDIATE");
  EXPECT_EQ(s[s.size() - 2], "COMMIT");
  EXPECT_EQ(s.back(), "PRAGMA foreign_keys = ON");
  EXPECT_EQ(query_rows(c, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(query_rows(c, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            triggers_before);
}

TEST_F(ForeignKeyRepairTest, TablesMissingMeanNothingToRepair) {
  auto c = raw_connection(file());
  exec(c, "PRAGMA foreign_keys = OFF; DROP TABLE live_monitoring;");
  StatementLog log(c);
  ASSERT_TRUE(repair_context_foreign_keys_to_registries(c).has_value());
  EXPECT_EQ(log.statements().size(), 2u);  // the two table probes
}

// A statement in the middle fails (the new live table's name is taken): the
// whole rebuild is rolled back and enforcement is on again.
TEST_F(ForeignKeyRepairTest, FailureInTheMiddleRollsBackAndRestoresKeys) {
  make_old_context_tables();
  {
    auto c = raw_connection(file());
    exec(c, "CREATE TABLE live_monitoring_new (x INTEGER)");
  }
  auto before = raw_connection(file());
  const auto schema_before = query_rows(before, "SELECT name, sql FROM sqlite_master ORDER BY name");
  const auto registries_before = query_rows(before, "SELECT * FROM registries ORDER BY id");

  const TaviscorStore store = connect();
  auto migrated = store.migrate();
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().kind, StoreErrorKind::database);
  EXPECT_EQ(migrated.error().message(), "database operation failed");
  EXPECT_NE(migrated.error().detail.find("live_monitoring_new"), std::string::npos)
      << migrated.error().detail;

  auto c = raw_connection(file());
  EXPECT_EQ(query_rows(c, "SELECT name, sql FROM sqlite_master ORDER BY name"), schema_before);
  EXPECT_EQ(query_rows(c, "SELECT * FROM registries ORDER BY id"), registries_before);
  EXPECT_EQ(referenced_tables(c, "audit_trails"), (std::vector<std::string>{"apps", "hosts"}));

  auto used = store.acquire();
  ASSERT_TRUE(used.has_value());
  EXPECT_TRUE(used->connection().autocommit());
  EXPECT_EQ(query_rows(**used, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST_F(ForeignKeyRepairTest, FailedRepairEndsWithRollbackThenKeysOn) {
  make_old_context_tables();
  auto c = open_plain(file());
  exec(c, "CREATE TABLE live_monitoring_new (x INTEGER); PRAGMA foreign_keys = ON");
  StatementLog log(c);
  ASSERT_FALSE(repair_context_foreign_keys_to_registries(c).has_value());
  const auto& s = log.statements();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "ROLLBACK");
  EXPECT_EQ(s.back(), "PRAGMA foreign_keys = ON");
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(query_rows(c, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST_F(ForeignKeyRepairTest, RefusesToRebuildInsideACallersTransaction) {
  make_old_context_tables();
  auto c = open_plain(file());
  exec(c, "BEGIN; INSERT INTO settings (key, value) VALUES ('caller', '1')");
  auto repaired = repair_context_foreign_keys_to_registries(c);
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().kind, StoreErrorKind::database);
  EXPECT_FALSE(c.autocommit());  // the caller's transaction is still open
  exec(c, "COMMIT");
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM settings WHERE key = 'caller'"), 1);
  EXPECT_EQ(referenced_tables(c, "audit_trails"), (std::vector<std::string>{"apps", "hosts"}));
}

}  // namespace
}  // namespace taviscor::store
