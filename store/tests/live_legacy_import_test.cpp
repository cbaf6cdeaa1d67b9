/*
 * Drives migrate_legacy_monitoring_logs, which turns rows of the table monitoring_logs into live
 * events with their signals and then drops that table. The tests fill the table with raw SQL, run
 * the import on the fixture's store and read the result back as text rows whose columns are joined
 * by '|'. They share one contract: the table goes only after a run that got through its rows, the
 * highest legacy_row_id in live_events marks where the next run starts, and a run that finds no
 * table reports zero imported rows.
 */
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "live_fixture.hpp"

namespace taviscor::store {
namespace {

using testing::LiveStoreTest;
using Rows = std::vector<std::string>;

constexpr std::string_view kMarker = "legacy-content-5e1f0c";

class LegacyMonitoringImportTest : public LiveStoreTest {
 protected:
  // A row of the older table; `data` is JSON text, `signal` SQL (NULL or a quoted text).
  void add_legacy(int id, const std::string& signal, const std::string& data,
                  const std::string& flow = "flow") {
    // The arguments are pasted in unescaped, so a single quote in `flow` or `data` would end the
    // SQL text early. The time is in seconds: id 1 gives 1700000001.25, which the import must turn
    // into 1700000001250 milliseconds.
    run("INSERT INTO monitoring_logs (id, flow_id, timestamp, signal_type, latency, data, app_name, chat_id) "
        "VALUES (" +
        std::to_string(id) + ", '" + flow + "', 1700000000.25 + " + std::to_string(id) + ", " + signal +
        ", 12.5, '" + data + "', 'Legacy App', 'chat-1')");
  }
  static std::string hosted(int n) { return R"({"host":"legacy.example","n":)" + std::to_string(n) + "}"; }

  Rows legacy_objects() {
    // tbl_name is the table an object belongs to, so one query finds the table and its indexes,
    // and an empty result proves that both are gone.
    return rows(
        "SELECT type || ':' || name FROM sqlite_master WHERE tbl_name = 'monitoring_logs' ORDER BY 1");
  }
  Rows imported() {
    return rows("SELECT legacy_row_id, signal_type FROM live_events ORDER BY legacy_row_id");
  }

  static std::string bytes_of(const std::filesystem::path& path) {
    // Reads the one file it is given: content still waiting in the -wal file does not show up in a
    // search of the database file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(LegacyMonitoringImportTest, WithoutTheTableNothingHappens) {
  run("DROP TABLE monitoring_logs");
  auto imported_rows = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(imported_rows.has_value()) << imported_rows.error().detail;
  EXPECT_EQ(imported_rows->imported, 0u);
}

TEST_F(LegacyMonitoringImportTest, RowsBecomeLiveEventsAndTheTableIsGone) {
  EXPECT_EQ(legacy_objects().size(), 9u);  // the table and its eight indexes
  add_legacy(1, "'full_extraction_signal'", hosted(1));
  // A NULL signal and one made of blanks both come out as "unknown".
  add_legacy(2, "NULL", hosted(2));
  add_legacy(3, "'   '", hosted(3));
  add_legacy(4, "'host_signal'", R"({"n":4,"note":")" + std::string(kMarker) + R"("})");  // no host: skipped
  {
    // The skipped row's content is on disk before the import.
    auto connection = store().acquire();
    ASSERT_TRUE(connection.has_value());
    // Moves the log's pages into the main file, the one that bytes_of reads below.
    testing::exec(**connection, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Without this check the search after the import would also pass if the marker had never reached
  // the file.
  ASSERT_NE(bytes_of(file()).find(kMarker), std::string::npos);

  auto imported_rows = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(imported_rows.has_value()) << imported_rows.error().detail;
  EXPECT_EQ(imported_rows->imported, 3u);
  EXPECT_EQ(imported(), (Rows{"1|full_extraction_signal", "2|unknown", "3|unknown"}));
  // The joins also prove that the flow points at registry rows made from the app_name column and
  // from the host inside the JSON.
  EXPECT_EQ(
      rows("SELECT e.timestamp, e.latency_ms, e.data_json, lm.chat_id, a.key, h.key FROM live_events AS e "
           "JOIN live_monitoring AS lm ON lm.id = e.live_id JOIN registries AS a ON a.id = lm.app_id "
           "JOIN registries AS h ON h.id = lm.host_id WHERE e.legacy_row_id = 1"),
      Rows{"1700000001250|12.5|" + hosted(1) + "|chat-1|Legacy App|legacy.example"});
  EXPECT_EQ(rows("SELECT legacy_row_id FROM signals ORDER BY 1"), (Rows{"1", "2", "3"}));
  // Grouping folds equal lengths into one row, so the single row 26 means that every id has 26
  // characters.
  EXPECT_EQ(rows("SELECT length(id) FROM live_events GROUP BY 1"), Rows{"26"});

  EXPECT_EQ(legacy_objects(), Rows{});
  // Vacuumed and checkpointed: the old content is in neither file.
  EXPECT_EQ(bytes_of(file()).find(kMarker), std::string::npos);
  // file_size throws for a path that does not exist, so the log must still be there and be empty.
  EXPECT_EQ(std::filesystem::file_size(file().string() + "-wal"), 0u);

  auto again = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->imported, 0u);
}

// An older version stored the proxy's text as received and read it keeping
// the last of repeated keys: such a row is imported, not dropped with the
// table.
TEST_F(LegacyMonitoringImportTest, ARowWithARepeatedKeyIsImportedWithItsLastValue) {
  add_legacy(1, "'host_signal'", R"({"host":"old.example","n":1,"host":"legacy.example","n":2})");
  auto imported_rows = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(imported_rows.has_value()) << imported_rows.error().detail;
  EXPECT_EQ(imported_rows->imported, 1u);
  EXPECT_EQ(rows("SELECT h.key FROM live_monitoring AS lm JOIN registries AS h ON h.id = lm.host_id"),
            Rows{"legacy.example"});
  EXPECT_EQ(legacy_objects(), Rows{});
}

// Another connection reading keeps the log from being truncated. The table
// is gone by then: failing the start here would fail every later start.
TEST_F(LegacyMonitoringImportTest, ABusyCheckpointIsReportedAndTheImportStands) {
  add_legacy(1, "'host_signal'", hosted(1));
  auto reader = Connection::open(file());
  ASSERT_TRUE(reader.has_value());
  // A plain BEGIN takes no snapshot in SQLite. The SELECT does, and the open transaction holds it
  // until the COMMIT below.
  ASSERT_TRUE(reader->execute_script("BEGIN; SELECT COUNT(*) FROM settings").has_value());
  auto imported_rows = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(imported_rows.has_value()) << imported_rows.error().detail;
  EXPECT_EQ(*imported_rows, (LegacyImport{.imported = 1, .checkpoint_busy = true}));
  EXPECT_EQ(legacy_objects(), Rows{});
  ASSERT_TRUE(reader->execute_script("COMMIT").has_value());
  auto again = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, LegacyImport{});
}

TEST_F(LegacyMonitoringImportTest, OnlyRowsAboveTheHighestImportedIdAreRead) {
  // An earlier start imported rows 1 to 3; row 2 then had no host.
  const LiveRepo live = repo();
  for (int id = 1; id <= 3; ++id) {
    const LegacyMonitoringLogRow row{.id = id,
                                     .flow_id = "flow",
                                     .timestamp_ms = id,
                                     .signal_type = "host_signal",
                                     .latency = std::nullopt,
                                     .data = id == 2 ? std::string("{}") : hosted(id),
                                     .app_name = std::string("Legacy App"),
                                     .chat_id = std::nullopt};
    auto stored = live.import_legacy_monitoring_log(row);
    ASSERT_TRUE(stored.has_value());
    // The call gives false for a row it skips: row 2 has "{}" for data and so no host.
    EXPECT_EQ(*stored, id != 2);
  }
  for (int id = 1; id <= 5; ++id) add_legacy(id, "'host_signal'", hosted(id));

  auto imported_rows = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(imported_rows.has_value()) << imported_rows.error().detail;
  // The mark is 3, so only rows 4 and 5 are read. Row 2 has a host by now but lies below the mark
  // and stays out.
  EXPECT_EQ(imported_rows->imported, 2u);
  EXPECT_EQ(imported(), (Rows{"1|host_signal", "3|host_signal", "4|host_signal", "5|host_signal"}));
}

TEST_F(LegacyMonitoringImportTest, AFailingRowKeepsTheTableAndTheNextRunResumes) {
  for (int id = 1; id <= 3; ++id) add_legacy(id, "'host_signal'", hosted(id));
  // The trigger sits on signals while the check below reads live_events, so the two inserts made
  // for one row must stand or fall together.
  run("CREATE TRIGGER refuse_second BEFORE INSERT ON signals WHEN NEW.legacy_row_id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto failed = migrate_legacy_monitoring_logs(store());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "database operation failed");
  EXPECT_EQ(imported(), Rows{"1|host_signal"});  // row 2 left nothing behind
  // Row 1 is already imported, yet its source row stays: the table is dropped whole at the end,
  // not emptied row by row.
  EXPECT_EQ(count("monitoring_logs"), 3);
  EXPECT_EQ(legacy_objects().size(), 9u);

  run("DROP TRIGGER refuse_second");
  auto resumed = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().detail;
  EXPECT_EQ(resumed->imported, 2u);
  EXPECT_EQ(imported(), (Rows{"1|host_signal", "2|host_signal", "3|host_signal"}));
  EXPECT_EQ(count("signals"), 3);
  EXPECT_EQ(legacy_objects(), Rows{});
}

TEST_F(LegacyMonitoringImportTest, AFailureInALaterCommitKeepsEveryRowBeforeIt) {
  // Rows are committed in groups of 500: the failing row sits in the second.
  {
    auto connection = store().acquire();
    ASSERT_TRUE(connection.has_value());
    // One recursive statement makes ids 1 to 600, and i % 7 spreads them over flow-0 to flow-6.
    // The app_name column is left out; the JSON carries the name instead.
    testing::exec(
        **connection,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO monitoring_logs (id, flow_id, timestamp, signal_type, data) "
        "SELECT i, 'flow-' || (i % 7), i, 'host_signal', '{\"host\":\"h\",\"app_name\":\"A\"}' FROM n");
  }
  run("CREATE TRIGGER refuse_row BEFORE INSERT ON live_events WHEN NEW.legacy_row_id = 550 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = migrate_legacy_monitoring_logs(store());
  ASSERT_FALSE(failed.has_value());
  // 549 and not 500: rows 501 to 549, which precede the failing row in its own group, are kept as
  // well.
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(legacy_row_id), MAX(legacy_row_id) FROM live_events"),
            Rows{"549|1|549"});
  EXPECT_EQ(count("signals"), 549);

  run("DROP TRIGGER refuse_row");
  auto resumed = migrate_legacy_monitoring_logs(store());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().detail;
  // 600 - 549 = 51 rows lie above the mark.
  EXPECT_EQ(resumed->imported, 51u);
  EXPECT_EQ(count("live_events"), 600);
  // Both runs share the seven flows: rows 550 to 600 join flow rows that the failed run made.
  EXPECT_EQ(count("live_monitoring"), 7);
}

}  // namespace
}  // namespace taviscor::store
