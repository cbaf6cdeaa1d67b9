/*
 * Tests the two migration lists that can work on one database file: the framework's strict list of
 * 31 versions and the store's own list, which is its last 20. run_framework_migrations applies the
 * first and migrate_store the second, and both record what they did in _schema_migrations, so each
 * must accept the other's rows. The tests pin the texts by checksum, compare schema and seeds,
 * tamper with the records, and run the lists again, at once and on broken files. A second fixture
 * fills a file at version 1003 and checks what 1004 and 1005 make of its rows.
 */
#include "taviscor/store/migrations.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/testing/system.hpp"
#include "temp_dir.hpp"

namespace taviscor::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_rows;
using testing::raw_connection;
using testing::TempDir;

std::vector<std::int64_t> versions_of(std::span<const Migration> list) {
  std::vector<std::int64_t> out;
  for (const auto& m : list) out.push_back(m.version);
  return out;
}

class MigrationsTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_.file("taviscor.db"); }

  // Connects the store to `file` and runs the store's list.
  static Result<void> migrate_store(const std::filesystem::path& file) {
    // A failed connect is passed on in the same form as a failed migration, so a caller sees one
    // Result for both steps.
    auto store = TaviscorStore::connect("sqlite:" + file.string());
    if (!store) return std::unexpected(store.error());
    return store->migrate();
  }

  // Everything a migration run could change: bookkeeping, schema, seeds.
  std::vector<std::string> snapshot() {
    // Checksums, install times and run times are part of the rows, so a version that is recorded
    // anew shows up as a difference. The queries are ordered because SQLite promises no row order
    // without ORDER BY.
    auto c = raw_connection(db());
    std::vector<std::string> out;
    for (const char* sql : {
             "SELECT version, description, installed_on, success, hex(checksum), execution_time "
             "FROM _schema_migrations ORDER BY version",
             "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name",
             "SELECT key, value, updated_at FROM settings ORDER BY key",
             "SELECT * FROM policy_sets ORDER BY id",
             "SELECT * FROM policy_defaults ORDER BY request_kind",
         }) {
      for (auto& row : query_rows(c, sql)) out.push_back(std::move(row));
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the database file of
  // another.
  TempDir dir_;
};

// The table follows the framework list entry by entry, so a new migration needs its own line at
// the same position. A digest is 96 hex digits, that is 48 bytes, the same length as the zero
// blobs used for tampering further down.
TEST(MigrationListTest, ChecksumsOfTheFrozenTextsArePinned) {
  // A changed text would make every database that applied it refuse to open.
  const std::pair<std::int64_t, std::string_view> pinned[] = {
      {1, "573137e409e85c6befa7ef005f506554a5bf664b57e0b551ce9529a70c58078d4c061189605e032782037d28afc805a6"},
      {2, "56a9ef62b2572666e00dce7a0c7bc7e542fca4733599d60038542d0eee3c5a9dc78e0c79e66d626bc6af549701e78b69"},
      {3, "50c0a0f901d1fc43de14357b3638d4364639af43522b7abb8b3759b3d4c3b3c7c71c0020359ff8bd261b49a5a4bc5238"},
      {4, "7c0cc8ec41129e92bb9be764aa6306ca8c7684f9612cde9df1336b956f3d19c84137b2ca450770d2b1b6b7972918dde9"},
      {5, "21179759fee3aa1ad185a9363233c9990e90afa6351db412e66b6fad18b72db2b9bfd8b4380458fde1272c420ec3e533"},
      {6, "9f29fb08800238075fbea56c2e164483cc402d6ea0b93e0180469348714f6be2542fbd7e64ceac0e15256e728224e858"},
      {7, "d296aaa096a4f1bb6f49960d61de1dbb571cfffcdce3be868c7f7e6cdf6a236c891716d95645465ebbf21dc9a7fa079d"},
      {8, "e89a6eea848f89090ce300309495b6499dcdd4339a4a9402e850de92a8c226993c33e836c7dfdce7030ba33688206462"},
      {9, "e2dd56431930a1c202688ff8ee746aacaeea6d2dc65229d1b018d6571394ee6ab86d7dea58f0078ce7fbfa0614571635"},
      {10,
       "348444f3e8184ad232e8e31e7bd9bc7d05aba370ae671f118d1a40234d751df13702ad5e482b53ffe9af0fc449e9b0ca"},
      {11,
       "197323d969a29801874fbcd714bc03243b24e07f6ae47b05ce31e6c200b57569f31f36c878e2530291db7205c58a4106"},
      {1001,
       "9b92799afd92a76b943b86fba26b0ff4719b27077a30dc8b2a1f2a9c26c99c85eb3b2359abf6477b40b32c694e785e66"},
      {1002,
       "7aee93db2efa8bfb8dd6b789622fc0a9d1e27d93ff682a9384ddc3fbd29a6d332880bd61783c8517a1bc4995571d9cfa"},
      {1003,
       "8a71b29ad813fe18c25e8b876d4e0b3ddf288aecdd02645e4a3e90b4287a7da56e9ddd912920b2b033c52272d3045ced"},
      {1004,
       "717291fa14feec666e5ee904c5267aed4dceacb93441cfcc68b00d81ea4df18d66ec01831cc4731e0471e87736ab1f77"},
      {1005,
       "a09f5e199a6be5fa3f647b068554d41a461af5fd6c1d1b8dbdceb576e99f714cc661056badee3fd3053f2afef00b3128"},
      {1006,
       "eb7d59381bae7fd83782f4356f2b60c25993505a86225c80a00525ecb8c599179324a96c2f0b452c4ef6c5cd4328dd00"},
      {1007,
       "9561dc2ec8b84fdc116b93b225d5977ba7db554787c9af7f34cf6a91a252095b7ff95974bbe84c406ba957403e34c7a1"},
      {1008,
       "a0bfa41de131c68271c081ec7a356b105eb62af0f36166f0d13d06c94c31c5dd31f1221ad60392c608f846c5dabb9e89"},
      {1009,
       "1f960e217d57b224d99f23b59f6d5ec3901a8dd9d695fd402f24e99b104c3cb75ede4008f42a64fb0cb3dc26647a4160"},
      {1010,
       "197323d969a29801874fbcd714bc03243b24e07f6ae47b05ce31e6c200b57569f31f36c878e2530291db7205c58a4106"},
      {1011,
       "accd085f9878e8a2c8e2aeed43157c34ea5e6781eb5efe8251120de055a2273393f463eadfaf3aa53dc73af9b8bae344"},
      {1012,
       "8d90b270a5a93b55d34efd578d52e555a728efffbd888dc5ca236ef7e14b2ebfe2584dfdf6fcfd8b3cd4f4dfc79f6d69"},
      {1013,
       "d49155fa8f74eda076602610b9838c14bb2f362354de2389a62dc4161cb2b39cb86b858e48701bbeb8474b6dcb1231c0"},
      {1014,
       "89d9f19737881eae75c8f8009aeaf202d73825e877efc81a7da50f1d42adb1aa14358ec4d7b7a5b39af9c794a7060645"},
      {1015,
       "4da2090673a4858a214eee1318aeae2cf4f14c7a1eba9584b8c769b6341cedc0863ba45096758e2953557c156888bf84"},
      {1016,
       "1df76dd635d89205e61bf605ff355b2321530833922c9db011301d126914b160d5e5ca95fd271f783d9c930fa1ceb36b"},
      {1017,
       "91aca46d85b7c9f2fe4c825ff00198a025acb233f8b13d7e08df35487c999ed9e0976540dee5d142b370a9ce6092f6a5"},
      {1018,
       "68663d6370acacf1a2541affd1c1e967351e3ce6a982e24cff304ee998ceec8f94aec55b03ddb5d55a1a2d6fa641c486"},
      {1019,
       "7b25487f14d8d84c5022be83dc0c23f49c27a5404f0c130fe3569c9f879ddaffdb4665421cbdcb24cd31731b65888269"},
      {1020,
       "7760af8094651929372b3091befdcf9a6798ae91d8b662c37e807583e293d5bf3bb0fb63c15e24084b931a46cb883105"},
  };

  const auto list = framework_migrations();
  // Stops the test when the lengths differ, since the loop indexes `pinned` by the position in the
  // list.
  ASSERT_EQ(list.size(), std::size(pinned));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].version);
    EXPECT_EQ(list[i].version, pinned[i].first);
    // Computed from the SQL text alone: a changed blank or comment inside a migration changes the
    // digest, while a changed description does not.
    EXPECT_EQ(checksum_hex(migration_checksum(list[i].sql)), pinned[i].second);
  }
}

// Either list may meet a file that the other one has brought up to date. A shared version must
// therefore have the same text in both, or its recorded checksum would be refused.
TEST(MigrationListTest, TheStoreListIsTheTailOfTheFrameworkList) {
  const auto store = store_migrations();
  const auto framework = framework_migrations();
  EXPECT_EQ(versions_of(store),
            (std::vector<std::int64_t>{1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010,
                                       1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020}));
  ASSERT_EQ(framework.size(), 31u);
  for (std::size_t i = 0; i < store.size(); ++i) {
    const auto& ours = store[i];
    // The framework list opens with versions 1 to 11, so store[0], version 1001, stands at index
    // 11 and store[19], version 1020, at index 30.
    const auto& theirs = framework[11 + i];
    SCOPED_TRACE(ours.version);
    EXPECT_EQ(ours.version, theirs.version);
    EXPECT_EQ(ours.sql, theirs.sql);  // byte for byte: equal checksums
    // Descriptions may differ in one way only: the store separates words by spaces where the
    // framework has underscores.
    std::string underscored(ours.description);
    std::replace(underscored.begin(), underscored.end(), ' ', '_');
    EXPECT_EQ(underscored, theirs.description);
  }
  EXPECT_EQ(framework[10].sql, store[9].sql);  // 11 and 1010 share their text
  // Index 10 is version 11 and index 20 is version 1010, as 11 + 9 = 20.
  EXPECT_EQ(framework[10].description, framework[20].description);
}

TEST_F(MigrationsTest, AFreshFileGetsTheWholeSchemaAndItsSeeds) {
  ASSERT_TRUE(run_framework_migrations(db()).has_value());
  auto c = raw_connection(db());

  // Built from the list itself, so a new version needs no change here. The trailing 1 is
  // `success`: SQLite has no boolean storage class and reads TRUE back as an integer.
  std::vector<std::string> expected_versions;
  for (const auto& m : framework_migrations()) {
    expected_versions.push_back(std::to_string(m.version) + "|" + std::string(m.description) + "|1");
  }
  EXPECT_EQ(query_rows(c, "SELECT version, description, success FROM _schema_migrations ORDER BY version"),
            expected_versions);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM _schema_migrations WHERE execution_time < 0"), 0);
  // The values are JSON texts, so a string keeps its quotes: "protect" is 9 characters long with
  // them. The length would also give away a blank or a line end around a value.
  EXPECT_EQ(query_rows(c, "SELECT key, value, length(value) FROM settings ORDER BY key"),
            (std::vector<std::string>{"agent_mode_enabled|false|5", "detection_mode|\"protect\"|9",
                                      "ollama_integration_enabled|false|5", "pi_detection_active|true|4",
                                      "pii_detection_active|true|4", "telemetry_enabled|true|4"}));
  // A remainder of 0 means that the time in milliseconds was made from whole seconds. The id is a
  // fixed text because the rules converted from older decisions name this set in policy_set_id.
  EXPECT_EQ(query_rows(c,
                       "SELECT id, length(id), name, priority, enabled, scope, created_at = updated_at, "
                       "created_at % 1000 FROM policy_sets"),
            (std::vector<std::string>{"01default000000000000000000|27|Default|0|1|global|1|0"}));
  // On a freshly seeded table rowid order is the order of insertion, so this pins the sequence of
  // the seeds as well as their content.
  EXPECT_EQ(query_rows(c, "SELECT request_kind, effect FROM policy_defaults ORDER BY rowid"),
            (std::vector<std::string>{"plain_network_request|default_allow", "mcp_initialize|default_allow",
                                      "mcp_tools_list|default_allow", "mcp_tools_call|default_allow",
                                      "native_tool_call|default_allow"}));
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM monitoring_logs") +
                query_int(c, "SELECT COUNT(*) FROM activity_logs"),
            0);

  // apps and hosts are still listed beside registries: the older tables stay, although the foreign
  // keys checked below no longer lead to them.
  EXPECT_EQ(query_rows(c,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name"),
            (std::vector<std::string>{"_schema_migrations",
                                      "activity_logs",
                                      "apps",
                                      "audit_content",
                                      "audit_facet_totals",
                                      "audit_kind_totals",
                                      "audit_pair_totals",
                                      "audit_results",
                                      "audit_time_totals",
                                      "audit_totals_deferred",
                                      "audit_trails",
                                      "audits",
                                      "capabilities_registry",
                                      "feedback",
                                      "hosts",
                                      "live_events",
                                      "live_extraction_minutes",
                                      "live_latency_totals",
                                      "live_monitoring",
                                      "metrics",
                                      "monitoring_logs",
                                      "policy_action_history",
                                      "policy_decisions",
                                      "policy_defaults",
                                      "policy_rules",
                                      "policy_sets",
                                      "registries",
                                      "registry_relations",
                                      "settings",
                                      "signals"}));
  // The prefix leaves out the indexes that SQLite makes by itself for keys, whose names begin with
  // sqlite_autoindex_. The two log tables are left out as well, so a change to their indexes does
  // not show here.
  EXPECT_EQ(query_rows(c,
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                       "AND tbl_name NOT IN ('monitoring_logs', 'activity_logs') ORDER BY name"),
            (std::vector<std::string>{"idx_audit_facet_totals_host",
                                      "idx_audit_pair_totals_host",
                                      "idx_audit_results_action",
                                      "idx_audit_trails_ended_at",
                                      "idx_audit_trails_host_id",
                                      "idx_audit_trails_live_match",
                                      "idx_audits_audit_type",
                                      "idx_audits_result_start_ts",
                                      "idx_audits_start_result",
                                      "idx_audits_start_ts",
                                      "idx_audits_trail_id",
                                      "idx_feedback_created_at",
                                      "idx_live_events_live_id_timestamp",
                                      "idx_live_events_signal_live",
                                      "idx_live_events_timestamp_latency",
                                      "idx_live_monitoring_chat_id",
                                      "idx_live_monitoring_updated_at",
                                      "idx_live_monitoring_window",
                                      "idx_policy_action_history_created_at",
                                      "idx_policy_action_history_decision_created_at",
                                      "idx_policy_action_history_flow_id",
                                      "idx_policy_rules_set",
                                      "idx_registries_kind",
                                      "idx_signals_created_at",
                                      "idx_signals_live_id_created_at"}));
  // cid numbers the columns from left to right, so this reads the last one. Code that uses SELECT
  // * or inserts without a column list depends on that order.
  EXPECT_EQ(query_rows(c, "SELECT name FROM pragma_table_info('registries') ORDER BY cid DESC LIMIT 1"),
            (std::vector<std::string>{"description"}));
  // After the rebuild, context tables reference registries and each other.
  EXPECT_EQ(
      query_rows(c, "SELECT \"from\", \"table\" FROM pragma_foreign_key_list('audit_trails') ORDER BY 1"),
      (std::vector<std::string>{"app_id|registries", "host_id|registries"}));
  EXPECT_EQ(
      query_rows(c, "SELECT \"from\", \"table\" FROM pragma_foreign_key_list('live_monitoring') ORDER BY 1"),
      (std::vector<std::string>{"app_id|registries", "host_id|registries", "trail_id|audit_trails"}));
  EXPECT_EQ(query_rows(c, "SELECT \"from\", \"table\" FROM pragma_foreign_key_list('signals') ORDER BY 1"),
            (std::vector<std::string>{"audit_id|audits", "live_id|live_monitoring"}));
  EXPECT_EQ(query_rows(c, "SELECT \"from\", \"table\" FROM pragma_foreign_key_list('feedback')"),
            (std::vector<std::string>{"audit_id|audits"}));
}

TEST_F(MigrationsTest, OpeningAgainChangesNothing) {
  ASSERT_TRUE(run_framework_migrations(db()).has_value());
  const auto before = snapshot();
  {
    auto store = TaviscorStore::connect("sqlite:" + db().string());
    ASSERT_TRUE(store.has_value());
    // Meets versions that the framework list recorded with underscores in their descriptions. The
    // equal snapshot shows that the store neither applies them again nor rewrites their rows in
    // its own wording.
    ASSERT_TRUE(store->migrate().has_value());
  }
  ASSERT_TRUE(run_framework_migrations(db()).has_value());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MigrationsTest, TheStoreAppliesItsVersionsWhenThePreloadDidNot) {
  {
    auto c = raw_connection(db());
    // first(11) holds versions 1 to 11, the schema that the store's own list builds on. The block
    // closes this connection before the store opens the file.
    ASSERT_TRUE(apply_migrations(c, framework_migrations().first(11), UnknownVersions::reject).has_value());
  }
  ASSERT_TRUE(migrate_store(db()).has_value());
  {
    auto c = raw_connection(db());
    // 11 versions from the preload and 20 from the store make 31.
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM _schema_migrations"), 31);
    // The spaces prove that this row was written from the store's list; the framework's
    // description has underscores.
    EXPECT_EQ(query_rows(c, "SELECT description FROM _schema_migrations WHERE version = 1005"),
              (std::vector<std::string>{"repoint context foreign keys to registries"}));
  }
  // The strict list accepts what the store applied: the texts are the same.
  const auto before = snapshot();
  // The recorded descriptions of versions 1001 to 1020 are not worded like the strict list's own,
  // and it still accepts them: a description takes no part in the comparison.
  ASSERT_TRUE(run_framework_migrations(db()).has_value());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MigrationsTest, TheStoreListNeedsTheOlderSchema) {
  ASSERT_TRUE(raw_connection(db()).execute_script("SELECT 1").has_value());  // an empty database file
  // Without versions 1 to 11 the tables they create are absent. Versions 1001 to 1003 get by
  // without them, and 1004 is the first that fails.
  auto migrated = migrate_store(db());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().message(), "database migration failed");
  // Versions committed before the failing one stay applied; 1004 left nothing.
  auto c = raw_connection(db());
  // Each version is recorded as it commits, so the failure at 1004 does not take back the three
  // before it.
  EXPECT_EQ(query_rows(c, "SELECT version FROM _schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1001", "1002", "1003"}));
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'registries'"), 0);
}

// The live totals per minute start from the events a store held before them
// and then follow every insert, delete and update of those events: each
// minute holds the sum and the count of its events' latencies and its flows
// with extraction events, and a minute without any has no row.
TEST_F(MigrationsTest, LiveTotalsStartFromTheStoredEventsAndFollowThem) {
  const auto versions = framework_migrations();
  const auto totals_version =
      std::find_if(versions.begin(), versions.end(), [](const Migration& m) { return m.version == 1017; });
  // With end() here the span below would be the whole list, and the events would be stored after
  // the totals exist instead of before.
  ASSERT_NE(totals_version, versions.end());
  {
    auto c = raw_connection(db());
    // The difference of the iterators is the index of 1017, and first() stops just before that
    // index, so the file has live_events but no totals yet.
    ASSERT_TRUE(apply_migrations(c,
                                 versions.first(static_cast<std::size_t>(totals_version - versions.begin())),
                                 UnknownVersions::reject)
                    .has_value());
    // Enforcement is off because no live_monitoring row has the id 'f'. The times sit on minute
    // borders: 0 and 59999 share minute 0, 60000 opens minute 1, -1 lies in minute -1 and -60001
    // in minute -2. 'c' has no latency, and 'g' gives its latency as text to show that it is
    // summed as the number 16.
    exec(
        c,
        "PRAGMA foreign_keys = OFF; "
        "INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
        "VALUES ('a', 'f', 'detection', 's', 0, '{}', 1.5), ('b', 'f', 'detection', 's', 59999, '{}', 2.25), "
        "('c', 'f', 'detection', 's', 60000, '{}', NULL), ('d', 'f', 'detection', 's', -1, '{}', 4), "
        "('e', 'f', 'detection', 's', -60001, '{}', 8.5), ('g', 'f', 'detection', 's', 120000, '{}', '16')");
  }
  ASSERT_TRUE(migrate_store(db()).has_value());
  auto c = raw_connection(db());
  // SQLite keeps this setting per connection, so the new connection needs it again before rows
  // with made-up live ids can be written.
  exec(c, "PRAGMA foreign_keys = OFF");
  // Compares the totals twice: with the list written in the test, and with a fresh sum over
  // live_events. The second comparison catches totals that have drifted from the events even where
  // the written list was wrong too.
  const auto expect_totals = [&](const std::vector<std::string>& want) {
    // The text form with four decimals keeps small floating-point residues, which adding and
    // subtracting in turn can leave, from failing the comparison.
    const auto totals =
        query_rows(c, "SELECT bucket, printf('%.4f', total), n FROM live_latency_totals ORDER BY bucket");
    EXPECT_EQ(totals, want);
    // Integer division in SQLite rounds toward zero, so -1 / 60000 would land in minute 0. The
    // second branch rounds down instead: -1 gives 0 / 60000 - 1 = -1, and -60001 gives -60000 /
    // 60000 - 1 = -2. The WHERE clause drops minutes whose events have no latency, which must have
    // no row.
    EXPECT_EQ(totals, query_rows(c,
                                 "SELECT CASE WHEN timestamp >= 0 THEN timestamp / 60000 "
                                 "ELSE (timestamp + 1) / 60000 - 1 END AS minute, "
                                 "printf('%.4f', TOTAL(latency_ms)), COUNT(latency_ms) FROM live_events "
                                 "WHERE latency_ms IS NOT NULL GROUP BY minute ORDER BY minute"));
  };
  // Minute 0 holds 'a' and 'b', 1.5 + 2.25 = 3.75 from two events. Minute 1 is absent because its
  // only event, 'c', has no latency.
  expect_totals({"-2|8.5000|1", "-1|4.0000|1", "0|3.7500|2", "2|16.0000|1"});
  // The same double comparison for extraction events, which are counted per minute and flow. Two
  // signal types count as extraction, and the latency plays no part, so an event without one is
  // counted too.
  const auto expect_extractions = [&](const std::vector<std::string>& want) {
    const auto minutes =
        query_rows(c, "SELECT minute, live_id, n FROM live_extraction_minutes ORDER BY 1, 2");
    EXPECT_EQ(minutes, want);
    EXPECT_EQ(minutes, query_rows(c,
                                  "SELECT CASE WHEN timestamp >= 0 THEN timestamp / 60000 "
                                  "ELSE (timestamp + 1) / 60000 - 1 END AS minute, live_id, COUNT(*) "
                                  "FROM live_events WHERE signal_type IN ('full_extraction_signal', "
                                  "'mcp_extraction_signal') GROUP BY 1, 2 ORDER BY 1, 2"));
  };
  // The writes are plain SQL on a raw connection, outside the store's code, so only triggers in
  // the schema can keep the totals in step. 'c' changes its signal and its flow in one statement
  // and must be counted under the new flow 'k' alone.
  exec(c,
       "UPDATE live_events SET signal_type = 'full_extraction_signal' WHERE id IN ('a', 'b', 'e'); "
       "UPDATE live_events SET signal_type = 'mcp_extraction_signal', live_id = 'k' WHERE id = 'c'");
  expect_extractions({"-2|f|1", "0|f|2", "1|k|1"});
  // Covers the ways a latency can enter, leave or move: 'a' and 'e' are deleted, 'c' gains a
  // value, 'g' moves from minute 2 to 3, 'd' loses its value, 'b' changes time and value together,
  // and 'h' and 'i' are inserted with and without one.
  exec(
      c,
      "DELETE FROM live_events WHERE id IN ('a', 'e'); "
      "UPDATE live_events SET latency_ms = 0.5 WHERE id = 'c'; "
      "UPDATE live_events SET timestamp = 180000 WHERE id = 'g'; "
      "UPDATE live_events SET latency_ms = NULL WHERE id = 'd'; "
      "UPDATE live_events SET timestamp = 1, latency_ms = 3 WHERE id = 'b'; "
      "INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
      "VALUES ('h', 'f', 'detection', 's', 59000, '{}', 1), ('i', 'f', 'detection', 's', 59001, '{}', NULL)");
  // Minute 0 is now 3 from 'b' plus 1 from 'h', two events; 'i' adds nothing. Minutes -2, -1 and 2
  // have lost their last latency, so their rows must be gone and not stay with a count of zero.
  expect_totals({"0|4.0000|2", "1|0.5000|1", "3|16.0000|1"});
  // 'c' moves from 60000 to 61000 and stays in minute 1, so its count must come out unchanged. 'b'
  // stops being an extraction event, which empties minute 0, and 'j' joins 'c' in flow 'k'.
  exec(c,
       "UPDATE live_events SET timestamp = 61000 WHERE id = 'c'; "
       "UPDATE live_events SET signal_type = 'host_signal' WHERE id = 'b'; "
       "INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
       "VALUES ('j', 'k', 'detection', 'mcp_extraction_signal', 62000, '{}', NULL)");
  expect_extractions({"1|k|2"});
  // Deletes without a WHERE clause, which must still reach the totals of each event: both tables
  // have to end up empty.
  exec(c, "DELETE FROM live_events");
  expect_totals({});
  expect_extractions({});
}

TEST_F(MigrationsTest, BookkeepingThatDisagreesWithTheListFailsToOpen) {
  // `tamper` is SQL run on a fully migrated file, and the two flags say which list still opens it.
  // The store's list judges only the versions it contains, so it passes over a changed version 3
  // and an unknown 9001. The strict list refuses both.
  const struct {
    const char* name;
    const char* tamper;
    bool store_list_opens;
    bool strict_list_opens;
  } cases[] = {
      {"changed checksum of 1007",
       "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 1007", false, false},
      {"changed checksum of an older version",
       "UPDATE _schema_migrations SET checksum = x'00' WHERE version = 3", true, false},
      {"unknown version above the newest",
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9001, 'from a newer program', TRUE, zeroblob(48), 1)",
       true, false},
      {"a failed earlier run", "UPDATE _schema_migrations SET success = FALSE WHERE version = 1009", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that one case's tampering cannot decide the outcome of the
    // next.
    TempDir dir;
    const auto file = dir.file("taviscor.db");
    ASSERT_TRUE(run_framework_migrations(file).has_value());
    {
      // The block closes the raw connection before the lists open the file.
      auto raw = raw_connection(file);
      exec(raw, c.tamper);
    }
    // The store's list goes first on the same file, so the strict result below also shows that the
    // store's run did not repair the bookkeeping on its way.
    auto by_store = migrate_store(file);
    EXPECT_EQ(by_store.has_value(), c.store_list_opens);
    // Whatever the reason, the message has the same general text; the particulars are kept in
    // `detail`.
    if (!by_store) {
      EXPECT_EQ(by_store.error().message(), "database migration failed");
    }
    auto strict = run_framework_migrations(file);
    EXPECT_EQ(strict.has_value(), c.strict_list_opens);
    if (!strict) {
      EXPECT_EQ(strict.error().message(), "database migration failed");
    }
  }
}

TEST_F(MigrationsTest, ConcurrentRunsApplyEachVersionOnce) {
  constexpr int kRunners = 4;
  std::vector<std::thread> runners;
  // Ints and not bools: std::vector<bool> packs its elements into shared words, so writes by
  // different threads to neighbouring elements would be a data race.
  std::vector<int> ok(kRunners, 0);
  for (int i = 0; i < kRunners; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. `ok` is
    // shared, but each thread writes its own element and the main thread reads them only after the
    // joins.
    runners.emplace_back([&, i] {
      auto done = run_framework_migrations(db());
      ok[static_cast<std::size_t>(i)] = done.has_value();
      if (!done) ADD_FAILURE() << done.error().detail;
    });
  }
  for (auto& runner : runners) runner.join();
  EXPECT_EQ(ok, std::vector<int>(kRunners, 1));
  auto c = raw_connection(db());
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM _schema_migrations"), 31);
  // The seeds are inserted by migrations, so a version applied twice could show here as extra rows
  // even if its bookkeeping row were single.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM policy_defaults"), 5);
}

TEST_F(MigrationsTest, FilesAreCreatedPrivateWhateverTheUmask) {
  // Neither data nor data/dir exists yet, so the run has to create the directories as well as the
  // file.
  const auto file = dir_.file("data/dir/taviscor.db");
  // With a umask of 0 nothing is masked out, so the modes found below are those that the code
  // asked for. A usual umask such as 022 would hide a request that is too wide for group or others
  // to write.
  const std::uint32_t previous = taviscor::testing::set_umask(0);
  auto done = run_framework_migrations(file);
  // Restored before the first ASSERT: a failing ASSERT leaves the test at once, and the umask
  // belongs to the whole process, so later tests would run with 0.
  taviscor::testing::set_umask(previous);
  ASSERT_TRUE(done.has_value());

  auto store = TaviscorStore::connect("sqlite:" + file.string());
  ASSERT_TRUE(store.has_value());
  {
    auto connection = store->acquire();
    ASSERT_TRUE(connection.has_value());
    // SQLite makes the -wal and -shm files when they are needed and removes them when the last
    // connection closes in good order. This write brings them into being, and `store` stays open
    // while their modes are read.
    exec(**connection, "INSERT INTO settings (key, value) VALUES ('k', '1')");
  }
  // Gives 0 when the path cannot be read, which equals none of the expected modes. The mask 0777
  // keeps the nine permission bits and drops the others, such as the sticky bit.
  auto mode_of = [](const std::filesystem::path& p) {
    std::error_code ec;
    const auto status = std::filesystem::status(p, ec);
    EXPECT_FALSE(ec) << p;
    return ec ? 0u : static_cast<std::uint32_t>(status.permissions()) & 0777;
  };
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // SQLite creates the side files itself, and on Unix it gives them the permissions of the
  // database file, so they depend on the mode checked just above.
  EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
}

// A file of the older schema, made by an earlier release before versions
// 1004 and 1005 existed: apps and hosts referenced directly, some ids that
// no table holds, a live row whose trail is gone, and per-item decisions.
class OlderSchemaTest : public MigrationsTest {
 protected:
  void SetUp() override {
    auto c = raw_connection(db());
    // 14 versions are 1 to 11 and then 1001 to 1003, so the store's run in a test starts at 1004.
    ASSERT_TRUE(apply_migrations(c, framework_migrations().first(14), UnknownVersions::reject).has_value());
    // Enforcement is off for this connection so that the orphans can be written. 'ghost-app' and
    // 'ghost-host' are named by a trail, 'ghost-host-2' by a live row alone, and 'trail-gone' is a
    // trail that does not exist. The three decisions carry their time as text, as milliseconds and
    // as something that is no time at all.
    exec(c, R"sql(
PRAGMA foreign_keys = OFF;
INSERT INTO apps (id, process_id, name) VALUES ('app-1', 42, 'Cursor'), ('app-2', NULL, 'Claude');
INSERT INTO hosts (id, url, name) VALUES ('host-1', 'api.example.com', 'Example');
INSERT INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at, final_decision, risk_score)
VALUES ('trail-1', 'chat-1', 'app-1', 'host-1', 1000, 1500, 'block', 0.75),
       ('trail-2', NULL, 'ghost-app', 'ghost-host', 2000, NULL, NULL, NULL);
INSERT INTO audit_results (id, action, threat_level, meta_json, created_at) VALUES ('result-1', 'block', 'high', '{}', 1000);
INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts, end_ts)
VALUES ('audit-1', 'trail-1', 'request', 'result-1', 1000, 1100), ('audit-2', 'trail-2', 'tool', NULL, 2000, NULL);
INSERT INTO audit_content (audit_id, input_text, output_text) VALUES ('audit-1', 'hello', 'h[PERSON_1]');
INSERT INTO metrics (id, audit_id, detection_latency_ms, model_latency_ms, total_latency_ms) VALUES ('metric-1', 'audit-1', 1, 2, 3);
INSERT INTO feedback (id, audit_id, user_action, correct_label, created_at) VALUES ('feedback-1', 'audit-1', 'block', NULL, 1200);
INSERT INTO live_monitoring (id, trail_id, external_flow_id, chat_id, app_id, host_id, path, phase, status, current_signal, highest_risk_score, updated_at)
VALUES ('live-1', 'trail-1', 'flow-1', 'chat-1', 'app-1', 'host-1', '/v1/chat', 'request', 'allowed', 'host_signal', 0.5, 3000),
       ('live-2', 'trail-gone', 'flow-2', NULL, 'app-2', 'ghost-host-2', NULL, 'response', 'blocked', 'pipeline_error', NULL, 4000);
INSERT INTO live_events (id, live_id, legacy_row_id, event_type, signal_type, timestamp, data_json, latency_ms)
VALUES ('event-1', 'live-1', 7, 'signal', 'host_signal', 3000, '{"a":1}', 1.5);
INSERT INTO signals (id, audit_id, live_id, legacy_row_id, detector, gate, score, triggered, created_at, meta_json)
VALUES ('signal-1', 'audit-1', 'live-1', NULL, 'pii', 'input', 0.9, 1, 3000, NULL);
INSERT INTO policy_decisions (identifier, item_type, decision, updated_at)
VALUES ('Cursor', 'app', 'block', '2024-01-02 03:04:05'),
       ('api.example.com', 'host', 'allow', 1700000000000),
       ('undated', 'app', 'block', 'not a time');
)sql");
  }

  void migrate_with_store() {
    auto migrated = migrate_store(db());
    // The ASSERT ends this helper and not the test, so after a failed migration the checks that
    // follow run and fail too.
    ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;
  }
};

TEST_F(OlderSchemaTest, AppsHostsAndOrphansBecomeRegistryItems) {
  migrate_with_store();
  auto c = raw_connection(db());
  // Ids are carried over, so the columns that refer to them need no rewriting. An orphan gets a
  // key built from its id, such as legacy-app:ghost-app, and a mark in its metadata.
  // 'ghost-host-2' shows that live_monitoring is searched for orphans as well as audit_trails. A
  // process id moves into the metadata, and without one the metadata stays NULL.
  EXPECT_EQ(
      query_rows(c,
                 "SELECT id, kind, key, display_name, vendor, category, metadata_json FROM registries "
                 "ORDER BY id"),
      (std::vector<std::string>{
          "app-1|app|Cursor|Cursor|NULL|NULL|{\"process_id\":42}",
          "app-2|app|Claude|Claude|NULL|NULL|NULL",
          "ghost-app|app|legacy-app:ghost-app|legacy-app:ghost-app|NULL|NULL|{\"legacy_orphan\":1}",
          "ghost-host|host|legacy-host:ghost-host|legacy-host:ghost-host|NULL|NULL|{\"legacy_orphan\":1}",
          "ghost-host-2|host|legacy-host:ghost-host-2|legacy-host:ghost-host-2|NULL|NULL|{\"legacy_orphan\":"
          "1}",
          "host-1|host|api.example.com|Example|NULL|NULL|NULL",
      }));
}

TEST_F(OlderSchemaTest, TheRebuildKeepsEveryRowAndNullsMissingTrails) {
  migrate_with_store();
  auto c = raw_connection(db());
  // SELECT * pins the column order too: a rebuild that copied values into the wrong columns, or
  // put the columns in another order, would show here.
  EXPECT_EQ(query_rows(c, "SELECT * FROM audit_trails ORDER BY id"),
            (std::vector<std::string>{"trail-1|chat-1|app-1|host-1|1000|1500|block|0.75",
                                      "trail-2|NULL|ghost-app|ghost-host|2000|NULL|NULL|NULL"}));
  // The two kinds of dangling reference are treated differently. The unknown host of 'live-2' is
  // kept because a registry row is made for it, while its unknown trail becomes NULL.
  EXPECT_EQ(query_rows(c,
                       "SELECT id, trail_id, app_id, host_id, path, phase, status, current_signal, "
                       "highest_risk_score, updated_at FROM live_monitoring ORDER BY id"),
            (std::vector<std::string>{
                "live-1|trail-1|app-1|host-1|/v1/chat|request|allowed|host_signal|0.5|3000",
                "live-2|NULL|app-2|ghost-host-2|NULL|response|blocked|pipeline_error|NULL|4000"}));
  EXPECT_EQ(query_rows(c, "SELECT * FROM audits ORDER BY id"),
            (std::vector<std::string>{"audit-1|trail-1|request|result-1|1000|1100",
                                      "audit-2|trail-2|tool|NULL|2000|NULL"}));
  EXPECT_EQ(query_rows(c, "SELECT * FROM audit_content"),
            (std::vector<std::string>{"audit-1|hello|h[PERSON_1]|NULL|NULL"}));
  EXPECT_EQ(query_rows(c, "SELECT * FROM metrics"), (std::vector<std::string>{"metric-1|audit-1|1|2|3"}));
  EXPECT_EQ(query_rows(c, "SELECT * FROM feedback"),
            (std::vector<std::string>{"feedback-1|audit-1|block|NULL|1200"}));
  EXPECT_EQ(query_rows(c, "SELECT * FROM live_events"),
            (std::vector<std::string>{"event-1|live-1|7|signal|host_signal|3000|{\"a\":1}|1.5"}));
  EXPECT_EQ(query_rows(c, "SELECT * FROM signals"),
            (std::vector<std::string>{"signal-1|audit-1|live-1|NULL|pii|input|0.9|1|3000|NULL"}));
  EXPECT_TRUE(query_rows(c, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_new'"), 0);
  // Enforcement holds in the rebuilt tables.
  auto store = TaviscorStore::connect("sqlite:" + db().string());
  ASSERT_TRUE(store.has_value());
  // Taken from the store, because enforcement is a setting of the connection and this is the kind
  // the application works with. 'x' and 'y' are in no registry, so the insert must be refused.
  auto connection = store->acquire();
  ASSERT_TRUE(connection.has_value());
  EXPECT_FALSE(
      (*connection)
          ->execute("INSERT INTO audit_trails (id, app_id, host_id, created_at) VALUES ('t', 'x', 'y', 1)")
          .has_value());
}

TEST_F(OlderSchemaTest, DecisionsBecomeRulesOfTheDefaultSet) {
  migrate_with_store();
  auto c = raw_connection(db());
  // '2024-01-02 03:04:05' is read as UTC and gives 1704164645 seconds, stored as 1704164645000;
  // the integer 1700000000000 is taken as milliseconds already. The two GLOB tests together say
  // that the id is not empty and has lower-case hex digits alone. 'undated' is left out here
  // because its time depends on the clock.
  EXPECT_EQ(query_rows(c,
                       "SELECT match_json, effect, policy_set_id, priority, condition_json, updated_at, "
                       "length(id), id GLOB '[0-9a-f]*' AND id NOT GLOB '*[^0-9a-f]*' "
                       "FROM policy_rules WHERE match_json NOT LIKE '%undated%' ORDER BY match_json"),
            (std::vector<std::string>{
                "{\"registry_key\":\"Cursor\"}|block|01default000000000000000000|0|NULL|1704164645000|32|1",
                "{\"registry_key\":\"api.example.com\"}|allow|01default000000000000000000|0|NULL|"
                "1700000000000|32|1",
            }));
  // No convertible time: "now", like created_at.
  EXPECT_EQ(query_int(c,
                      "SELECT updated_at = created_at AND updated_at > 1700000000000 FROM policy_rules "
                      "WHERE match_json = '{\"registry_key\":\"undated\"}'"),
            1);
}

TEST_F(OlderSchemaTest, ADecisionWithAnUnscopedRuleIsNotConvertedAgain) {
  migrate_with_store();
  auto c = raw_connection(db());
  // Neither existing rule covers its decision as a whole: 'r-scoped' holds for one host only and
  // 'r-cond' under a condition only. 'r-broken' has a match_json that is not JSON, and the
  // conversion must get past it without an error.
  exec(c, R"sql(
INSERT INTO policy_decisions (identifier, item_type, decision) VALUES ('scoped-only', 'app', 'block'), ('conditioned', 'app', 'block');
INSERT INTO policy_rules (id, policy_set_id, effect, match_json, condition_json, created_at, updated_at)
VALUES ('r-scoped', '01default000000000000000000', 'allow', '{"registry_key":"scoped-only","scope_key":"h","scope_kind":"host"}', NULL, 1, 1),
       ('r-cond', '01default000000000000000000', 'allow', '{"registry_key":"conditioned"}', '{"x":1}', 1, 1),
       ('r-broken', '01default000000000000000000', 'allow', 'not json', NULL, 1, 1);
)sql");
  // Three converted decisions and the three rules just inserted make 6. Index 3 of the store's
  // list is version 1004, and its text must bear a second run on a file that already has its
  // tables.
  const auto before = query_int(c, "SELECT COUNT(*) FROM policy_rules");
  // The conversion statement of version 1004, run once more.
  exec(c, store_migrations()[3].sql);
  // The two new decisions are converted, 6 + 2 = 8. The three older ones already have a plain rule
  // and gain no second one.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM policy_rules"), before + 2);
  // The filter on the id leaves out the rules inserted by hand, and with them 'r-broken', whose
  // text json_extract would reject.
  EXPECT_EQ(query_rows(c,
                       "SELECT json_extract(match_json, '$.registry_key') FROM policy_rules "
                       "WHERE condition_json IS NULL AND id NOT LIKE 'r-%' ORDER BY 1"),
            (std::vector<std::string>{"Cursor", "api.example.com", "conditioned", "scoped-only", "undated"}));
}

TEST_F(OlderSchemaTest, ARowWhoseParentIsMissingRollsTheRebuildBackWhole) {
  {
    auto c = raw_connection(db());
    // An audit without its trail is treated more strictly than a live row without one: its trail
    // is not set to NULL, and the migration fails instead.
    exec(c,
         "PRAGMA foreign_keys = OFF; INSERT INTO audits (id, trail_id, audit_type, start_ts) "
         "VALUES ('audit-9', 'no-such-trail', 'request', 1)");
  }
  auto migrated = migrate_store(db());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().message(), "database migration failed");
  auto c = raw_connection(db());
  // 1004 has committed and stays; the rebuild is version 1005 and leaves no record of itself.
  EXPECT_EQ(query_int(c, "SELECT MAX(version) FROM _schema_migrations"), 1004);
  // The rebuild's tables carry names ending in _new while it works, so one left over here would
  // mean that only a part was undone.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_new'"), 0);
  // audit_trails still refers to the older tables, so it was not replaced, although the row that
  // caused the failure is in audits.
  EXPECT_EQ(query_rows(c, "SELECT \"table\" FROM pragma_foreign_key_list('audit_trails') ORDER BY 1"),
            (std::vector<std::string>{"apps", "hosts"}));
  // The registry rows for orphans are undone with the rest. They belong to the rebuild and not to
  // 1004, which has already been committed.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM registries WHERE key LIKE 'legacy-%'"), 0);
}

}  // namespace
}  // namespace taviscor::store
