/*
 * Checks how rows of the activity_logs table become audits, singly through
 * import_legacy_activity_log and as a whole table through migrate_legacy_activity_logs. The
 * fixture's database starts with an empty activity_logs, so a migration test first fills it with
 * insert_legacy, then migrates, then reads the audit tables back as text rows with columns joined
 * by '|'. A complete migration drops the old table, while unreadable rows or a failed write keep
 * it for the next run. Some tests also search the raw database file, because a query can't show
 * bytes left behind by deleted rows.
 */
#include "taviscor/store/repos/legacy_activity.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "audit_test_fixture.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/audit_meta.hpp"

namespace taviscor::store {
namespace {

using testing::AuditStoreTest;

// A row with mixed-case texts ("HIGH", "Allow") to exercise normalisation. The timestamp is
// 2024-01-02 03:04:05 UTC, and audit_data stays unset. The latency is a separate argument of the
// import, so processing_time doesn't decide the stored metric in tests that pass this row
// directly.
LegacyActivityLogRow legacy_row(std::string request_id) {
  LegacyActivityLogRow row;
  row.request_id = std::move(request_id);
  row.request_type = "response";
  row.action = "block";
  row.source_application = "Legacy App";
  row.destination_host = "legacy.example";
  row.processing_time = "125ms";
  row.timestamp_ms = 1704164645000;
  row.threat_level = "HIGH";
  row.confidence = "0.87";
  row.original_content = "original";
  row.translated_content = "translated";
  row.user_decision = "Allow";
  return row;
}

// Counts matches in the file's raw bytes, so text in freed pages counts as well as live rows. A
// file that can't be opened reads as empty and gives 0, which lets callers ask about a write-ahead
// log that may not exist.
std::size_t occurrences(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t n = 0;
  for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++n;
  return n;
}

class LegacyActivityImportTest : public AuditStoreTest {
 protected:
  // The arguments are pasted into the SQL unescaped, so they must not contain a single quote. The
  // application name is derived from the id ("App r2" for r2), which lets a test look for one
  // row's registry entry; the '10ms' is what the migration must turn into a latency of 10.
  void insert_legacy(std::string_view id, std::string_view timestamp, std::string_view content = "c") {
    sql("INSERT INTO activity_logs (request_id, request_type, action, source_application, destination_host, "
        "processing_time, timestamp, threat_level, confidence, original_content, translated_content, "
        "audit_data, "
        "user_decision) VALUES ('" +
        std::string(id) + "', 'request', 'allow', 'App " + std::string(id) + "', 'host.example', '10ms', '" +
        std::string(timestamp) + "', 'low', '0.5', '" + std::string(content) + "', NULL, NULL, 'block')");
  }
  // Looks for the table and its timestamp index together, so false means that neither is left.
  bool legacy_table_present() {
    return count(
               "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('activity_logs', "
               "'idx_activity_logs_timestamp')") > 0;
  }
};

TEST_F(LegacyActivityImportTest, ARowBecomesTheWholeAuditModel) {
  auto imported = repo().import_legacy_activity_log(legacy_row("r1"), 125);
  ASSERT_TRUE(imported.has_value()) << imported.error().detail;
  EXPECT_TRUE(*imported);
  // The threat level is lowercased, the single old timestamp serves as both start and end, and the
  // confidence text becomes the risk score. What has no column of its own goes into meta_json,
  // where unset audit data shows as null.
  EXPECT_EQ(rows("SELECT a.id, a.audit_type, a.start_ts, a.end_ts, r.action, r.threat_level, r.meta_json, "
                 "t.created_at, t.ended_at, t.final_decision, t.risk_score, t.chat_id FROM audits a "
                 "JOIN audit_results r ON r.id = a.result_id JOIN audit_trails t ON t.id = a.trail_id"),
            std::vector<std::string>{"r1|response|1704164645000|1704164645000|block|high|"
                                     R"({"audit_data":null,"confidence":"0.87","legacy_request_id":"r1"})"
                                     "|1704164645000|1704164645000|block|0.87|NULL"});
  EXPECT_EQ(
      rows("SELECT kind, key, display_name FROM registries WHERE key LIKE 'legacy%' OR key LIKE 'Legacy%' "
           "ORDER BY kind"),
      (std::vector<std::string>{"app|Legacy App|Legacy App", "host|legacy.example|NULL"}));
  EXPECT_EQ(rows("SELECT input_text, output_text FROM audit_content"),
            std::vector<std::string>{"original|translated"});
  EXPECT_EQ(rows("SELECT total_latency_ms FROM metrics"), std::vector<std::string>{"125"});
  // The old decision "Allow" is stored as an override of the verdict, whatever its capital letter.
  EXPECT_EQ(rows("SELECT user_action FROM feedback"), std::vector<std::string>{"override_allow"});
}

TEST_F(LegacyActivityImportTest, UnparsedTextsTakeTheirFallbacks) {
  auto row = legacy_row("r1");
  // Action is matched with its case: "Block" isn't "block", so it falls back to allow, and the
  // final decision follows it. Threat level and request type are accepted in either case.
  row.action = "Block";
  row.threat_level = "Medium";
  row.request_type = "Request";
  // Not a number, so the risk score becomes 0.0, while the text itself survives in meta_json.
  row.confidence = "n/a";
  row.user_decision = "ignore";
  row.audit_data = "data";
  ASSERT_TRUE(repo().import_legacy_activity_log(row, std::nullopt).value_or(false));
  EXPECT_EQ(
      rows("SELECT a.audit_type, r.action, r.threat_level, r.meta_json, t.final_decision, t.risk_score "
           "FROM audits a JOIN audit_results r ON r.id = a.result_id JOIN audit_trails t ON t.id = "
           "a.trail_id"),
      std::vector<std::string>{
          R"(request|allow|medium|{"audit_data":"data","confidence":"n/a","legacy_request_id":"r1"}|allow|0.0)"});
  // The metrics row is still written when the latency is unknown; just its value is NULL. An
  // unknown decision such as "ignore", by contrast, writes no feedback row.
  EXPECT_EQ(rows("SELECT total_latency_ms FROM metrics"), std::vector<std::string>{"NULL"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
}

TEST_F(LegacyActivityImportTest, ASecondImportOnlyWritesTheDecisionAgain) {
  auto row = legacy_row("r1");
  // Too large for the metadata limit, so the import must store a truncation flag and a hash in
  // place of the text.
  row.audit_data = std::string(100000, 'd');
  ASSERT_TRUE(repo().import_legacy_activity_log(row, 125).value_or(false));
  const auto meta = rows("SELECT meta_json FROM audit_results");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_LE(meta[0].size(), kMaxAuditResultMetaBytes);
  const auto parsed = nlohmann::json::parse(meta[0]);
  EXPECT_EQ(parsed["audit_data_truncated"], true);
  // The hash covers the full 100,000 bytes, so the original text can still be matched against the
  // shortened record.
  EXPECT_EQ(parsed["audit_data_sha256"], sha256_hex(*row.audit_data));
  EXPECT_EQ(parsed["legacy_request_id"], "r1");

  row.user_decision = "override_block";
  auto again = repo().import_legacy_activity_log(row, 125);
  ASSERT_TRUE(again.has_value());
  // False means the audit was already there. The counts below show that no second trail or result
  // was left without an audit, and the single feedback row shows that the new decision replaced
  // the old one.
  EXPECT_FALSE(*again);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audits"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_trails"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_results"), 1);
  EXPECT_EQ(rows("SELECT user_action FROM feedback"), std::vector<std::string>{"override_block"});
}

TEST_F(LegacyActivityImportTest, MigrationImportsInOrderDropsTheTableAndThenDoesNothing) {
  // Inserted out of order: the import goes by timestamp text, then id.
  insert_legacy("b", "2024-01-02 00:00:00");
  insert_legacy("a", "2024-01-02 00:00:00");
  insert_legacy("c", "2024-01-01 00:00:00");
  // Records the import order: after each new audit the trigger stores the number of audits so far
  // under that audit's id. The first one imported gets 1, so c, with the earliest timestamp, must
  // hold 1, and a comes before b on the tie.
  sql("CREATE TRIGGER import_order AFTER INSERT ON audits BEGIN "
      "INSERT INTO settings (key, value) VALUES ('order_' || NEW.id, (SELECT COUNT(*) FROM audits)); END");
  auto migrated = migrate_legacy_activity_logs(store());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;
  EXPECT_EQ(migrated->imported, 3u);
  EXPECT_EQ(rows("SELECT key, value FROM settings WHERE key LIKE 'order_%' ORDER BY value"),
            (std::vector<std::string>{"order_c|1", "order_a|2", "order_b|3"}));
  EXPECT_EQ(rows("SELECT id, start_ts FROM audits ORDER BY id"),
            (std::vector<std::string>{"a|1704153600000", "b|1704153600000", "c|1704067200000"}));
  // Grouping folds the three equal latencies into one row, so a single "10" proves that each
  // '10ms' was parsed alike.
  EXPECT_EQ(rows("SELECT total_latency_ms FROM metrics GROUP BY total_latency_ms"),
            std::vector<std::string>{"10"});
  EXPECT_FALSE(legacy_table_present());

  // The table is gone by now, and a missing table must count as success with nothing imported.
  auto again = migrate_legacy_activity_logs(store());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->imported, 0u);
}

TEST_F(LegacyActivityImportTest, AnEmptyTableIsDroppedAndUnreadableTimestampsStayWhereTheyAre) {
  auto empty = migrate_legacy_activity_logs(store());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, LegacyImport{});
  EXPECT_FALSE(legacy_table_present());

  // The first migration dropped the table, so it has to be created again before rows can go in.
  sql("CREATE TABLE activity_logs (request_id TEXT PRIMARY KEY, request_type TEXT NOT NULL, action TEXT NOT "
      "NULL, "
      "source_application TEXT NOT NULL, destination_host TEXT NOT NULL, processing_time TEXT NOT NULL, "
      "timestamp TEXT NOT NULL, threat_level TEXT NOT NULL, confidence TEXT NOT NULL, original_content TEXT, "
      "translated_content TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, user_decision TEXT, "
      "audit_data TEXT)");
  insert_legacy("good", "2024-01-02 00:00:00", "good content");
  // The trailing zone name alone makes this timestamp unreadable. In text order the row falls
  // between good and later, so later being imported shows that an unreadable row doesn't stop the
  // ones after it.
  insert_legacy("zone", "2024-01-02 00:00:00 UTC", "zone content");
  insert_legacy("free", "yesterday-ish", "free content");
  insert_legacy("later", "2024-01-03 00:00:00", "later content");
  // Every start imports what it can read and keeps the rest, so the
  // application starts and nothing is lost.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto migrated = migrate_legacy_activity_logs(store());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;
    // The first run imports good and later and removes them from the old table; the second finds
    // just the two unreadable rows, so it reports 0 imported and again 2 kept.
    EXPECT_EQ(*migrated, (LegacyImport{.imported = run == 0 ? 2u : 0u, .kept_unreadable = 2}));
    EXPECT_EQ(rows("SELECT id, start_ts FROM audits ORDER BY id"),
              (std::vector<std::string>{"good|1704153600000", "later|1704240000000"}));
    EXPECT_EQ(rows("SELECT request_id, timestamp, original_content, user_decision FROM activity_logs "
                   "ORDER BY request_id"),
              (std::vector<std::string>{"free|yesterday-ish|free content|block",
                                        "zone|2024-01-02 00:00:00 UTC|zone content|block"}));
    EXPECT_TRUE(legacy_table_present());
  }
  EXPECT_EQ(occurrences(db(), "good content"), 1u) << "only the imported copy is left in the file";
}

// A failure late in the second row's writes leaves that row wholly
// unwritten and the table in place; the next run resumes with it.
TEST_F(LegacyActivityImportTest, AFailureAtTheSecondRowKeepsTheTableAndTheNextRunResumes) {
  insert_legacy("r1", "2024-01-01 00:00:01", "first");
  insert_legacy("r2", "2024-01-01 00:00:02", "second");
  insert_legacy("r3", "2024-01-01 00:00:03", "third");
  // Aborts r2 at its content row. The checks below then show r1 complete and no trace of r2, not
  // even its registry entry, so each row's writes must succeed or roll back together.
  sql("CREATE TRIGGER fail_r2 BEFORE INSERT ON audit_content WHEN NEW.audit_id = 'r2' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  auto failed = migrate_legacy_activity_logs(store());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "database operation failed");
  EXPECT_EQ(rows("SELECT id FROM audits"), std::vector<std::string>{"r1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_trails"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_results"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM registries WHERE key = 'App r2'"), 0);
  // Even r1, already imported, stays in the old table after the failure.
  EXPECT_EQ(rows("SELECT request_id, original_content FROM activity_logs ORDER BY request_id"),
            (std::vector<std::string>{"r1|first", "r2|second", "r3|third"}));

  sql("DROP TRIGGER fail_r2");
  reconnect();  // the next start
  auto resumed = migrate_legacy_activity_logs(store());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().detail;
  // r1 is read again but already has its audit, so just r2 and r3 count as imported.
  EXPECT_EQ(resumed->imported, 2u);
  EXPECT_EQ(rows("SELECT a.id, c.input_text, m.total_latency_ms, t.final_decision FROM audits a "
                 "JOIN audit_content c ON c.audit_id = a.id JOIN metrics m ON m.audit_id = a.id "
                 "JOIN audit_trails t ON t.id = a.trail_id ORDER BY a.id"),
            (std::vector<std::string>{"r1|first|10|allow", "r2|second|10|allow", "r3|third|10|allow"}));
  // The join above would not show a trail without an audit, so the trails are counted on their
  // own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_trails"), 3);
  EXPECT_FALSE(legacy_table_present());
}

// A reader that keeps the write-ahead log from being emptied is reported;
// the import itself is complete and the start goes on.
TEST_F(LegacyActivityImportTest, ABusyCheckpointIsReportedNotFailed) {
  insert_legacy("r1", "2024-01-01 00:00:01");
  auto reader = Connection::open(db());
  ASSERT_TRUE(reader.has_value());
  // BEGIN alone takes no snapshot in SQLite; the SELECT starts the read. The transaction stays
  // open until the test ends, which doesn't block the import's writes but keeps the log from being
  // reset.
  ASSERT_TRUE(reader->execute_script("BEGIN; SELECT COUNT(*) FROM settings").has_value());
  auto migrated = migrate_legacy_activity_logs(store());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;
  EXPECT_EQ(*migrated, (LegacyImport{.imported = 1, .checkpoint_busy = true}));
  EXPECT_FALSE(legacy_table_present());
}

TEST_F(LegacyActivityImportTest, TheOldContentLeavesTheFileAndTheWriteAheadLog) {
  constexpr std::string_view kMarker = "legacy-secret-7f3a9c";
  insert_legacy("r1", "2024-01-01 00:00:01", kMarker);
  const auto wal = std::filesystem::path(db().string() + "-wal");
  // The marker must be on disk beforehand, or its later absence would prove nothing. It may sit in
  // the log or in the main file, hence the sum.
  ASSERT_GT(occurrences(db(), kMarker) + occurrences(wal, kMarker), 0u);

  auto migrated = migrate_legacy_activity_logs(store());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;
  // The store's open connections keep the log: it must be empty, and the
  // file must hold the text once, as the imported audit's content.
  EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0u, 0u);
  EXPECT_EQ(occurrences(wal, kMarker), 0u);
  // A second match would be the deleted row's bytes still lying in the file; the query below shows
  // that the one match is the imported content.
  EXPECT_EQ(occurrences(db(), kMarker), 1u);
  EXPECT_EQ(rows("SELECT input_text FROM audit_content"), std::vector<std::string>{std::string(kMarker)});
}

}  // namespace
}  // namespace taviscor::store
