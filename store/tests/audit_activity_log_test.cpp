/*
 * Checks the activity log, the view the audit repository gives of an audit together with its
 * trail, registry items, result, content, metrics and feedback. Fixture helpers write the rows,
 * either one bare audit step by step or a small set in which a signal holds on to an audit, and
 * read them back through both the list and the single lookup. The tests cover defaults for absent
 * rows, the JSON text, the choice of decision, paging, a lost trail, and a clear that happens as a
 * whole or not at all.
 */
#include "taviscor/store/repos/activity_log.hpp"

#include <gtest/gtest.h>

#include "audit_test_fixture.hpp"
#include "taviscor/store/repos/audit.hpp"

namespace taviscor::store {
namespace {

using testing::AuditStoreTest;
using testing::raw_connection;

class ActivityLogTest : public AuditStoreTest {
 protected:
  // An audit written by the single-row steps: no result, content, metrics
  // or feedback unless the test adds them.
  void bare_audit(const std::string& id, std::int64_t start_ts, const std::string& app = "App") {
    // The trail names both registry items by id and the audit names the trail, so the rows are
    // written in that order. A failed assertion ends just this helper; the caller goes on unless
    // it checks for fatal failures itself.
    auto app_item = repo().upsert_registry("app", app, app, std::nullopt, 1);
    auto host_item = repo().upsert_registry("host", "host.example", std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(app_item && host_item);
    auto trail = repo().create_trail(std::nullopt, std::nullopt, app_item->id, host_item->id, start_ts);
    ASSERT_TRUE(trail.has_value());
    ASSERT_TRUE(repo().append_audit(id, trail->id, AuditType::tool, std::nullopt, start_ts, std::nullopt));
  }

  // Two audits (A1 recorded with its feedback), a live flow, and a signal that
  // still names A1, so deleting the audits fails on its foreign key.
  void seed_audits_and_a_signal_naming_one() {
    ASSERT_TRUE(repo()
                    .record_activity_audit({.audit_id = "A1",
                                            .source_application = "App",
                                            .destination_host = "host.example",
                                            .timestamp_ms = 5,
                                            .user_action = "override_block"})
                    .has_value());
    bare_audit("A2", 6);
    // Selecting from registries fills app_id and host_id with the id of an existing item, the same
    // one in both, which is enough for a row whose task here is to outlast the clear.
    sql("INSERT INTO live_monitoring (id, external_flow_id, app_id, host_id, phase, status, current_signal, "
        "updated_at) "
        "SELECT 'L1', 'flow', id, id, 'p', 's', 'c', 1 FROM registries WHERE key = 'App'; "
        "INSERT INTO signals (id, audit_id, detector, gate, triggered, created_at) "
        "VALUES ('S1', 'A1', 'd', 'g', 1, 1)");
  }

  // A failed query is recorded as a test failure and then read as an empty page, so a test that
  // expects no rows still fails when the query does.
  std::vector<ActivityLog> list(std::int64_t limit, std::int64_t offset) {
    auto logs = repo().list_activity_logs(limit, offset);
    EXPECT_TRUE(logs.has_value()) << (logs ? "" : logs.error().detail);
    return logs ? *logs : std::vector<ActivityLog>{};
  }

  // The list element and the detail of `id` must be the same view.
  ActivityLog listed_and_detailed(const std::string& id) {
    // Stays default-constructed when the list does not hold the id, and the comparison with the
    // detail then fails on the request id.
    ActivityLog listed;
    for (auto& log : list(100, 0)) {
      if (log.request_id == id) listed = log;
    }
    auto detail = repo().get_activity_log(id);
    EXPECT_TRUE(detail.has_value() && detail->has_value());
    // `detail` is a result around an optional: the first condition asks whether the query worked,
    // the second whether the audit was found. Both must hold before the double dereference.
    if (detail && *detail) {
      EXPECT_EQ(**detail, listed);
    }
    return listed;
  }
};

TEST_F(ActivityLogTest, AnAuditWithoutItsSideRowsShowsTheDefaults) {
  // This is a whole number of seconds after the epoch, so the expected timestamp ends at the
  // seconds. The next test adds 250 ms, and its timestamp ends in ".250".
  bare_audit("A1", 1700000000000);
  const ActivityLog log = listed_and_detailed("A1");
  EXPECT_EQ(log, (ActivityLog{.request_id = "A1",
                              .request_type = "tool",
                              .action = "allow",
                              .source_application = "App",
                              .destination_host = "host.example",
                              .processing_time = "0ms",
                              .timestamp = "2023-11-14 22:13:20",
                              .threat_level = "low",
                              .confidence = "0.00"}));
  // Absent values stay in the JSON as null instead of being dropped, and the keys keep a fixed
  // order, so the text can be compared byte for byte.
  EXPECT_EQ(activity_log_json(log),
            R"({"request_id":"A1","request_type":"tool","action":"allow","source_application":"App",)"
            R"("destination_host":"host.example","processing_time":"0ms","timestamp":"2023-11-14 22:13:20",)"
            R"("threat_level":"low","confidence":"0.00","original_content":null,"audit_data":null,)"
            R"("translated_content":null,"user_decision":null})");
}

TEST_F(ActivityLogTest, ARecordedExchangeShowsEveryValue) {
  const RecordActivityAudit r{.audit_id = "A1",
                              .source_application = "Chat",
                              .destination_host = "api.example",
                              .audit_type = AuditType::request,
                              .action = Action::block,
                              .threat_level = ThreatLevel::high,
                              .confidence = 0.875,  // an exact tie: two decimals round it to even
                              .total_latency_ms = 1500,
                              .timestamp_ms = 1700000000250,
                              .input_text = "say \"hi\"\n",
                              .audit_data = "pii",
                              .output_text = "say [X]",
                              .user_action = "override_allow"};
  ASSERT_TRUE(repo().record_activity_audit(r).has_value());
  const ActivityLog log = listed_and_detailed("A1");
  // Inside the raw literals a backslash is a plain character: the quotes and the line break of
  // input_text must reach the JSON as escapes.
  EXPECT_EQ(
      activity_log_json(log),
      R"({"request_id":"A1","request_type":"request","action":"block","source_application":"Chat",)"
      R"("destination_host":"api.example","processing_time":"1500ms","timestamp":"2023-11-14 22:13:20.250",)"
      R"("threat_level":"high","confidence":"0.88","original_content":"say \"hi\"\n","audit_data":"pii",)"
      R"("translated_content":"say [X]","user_decision":"override_allow"})");
  EXPECT_EQ(activity_logs_json({}), "[]");
  EXPECT_EQ(activity_logs_json({log, log}),
            "[" + activity_log_json(log) + "," + activity_log_json(log) + "]");
}

TEST_F(ActivityLogTest, FeedbackWinsOverTheMetadataDecisionAndMissingItemsAreUnknown) {
  bare_audit("A1", 10, "Shared Key");
  auto result = repo().create_result("R1", Action::translate, ThreatLevel::medium,
                                     nlohmann::json{{"user_decision", "allow"}, {"confidence", "n/a"}}, 10);
  ASSERT_TRUE(result.has_value());
  // bare_audit leaves result_id empty, so the result is attached by hand; without that link the
  // log could not reach the metadata.
  sql("UPDATE audits SET result_id = 'R1' WHERE id = 'A1'");
  EXPECT_EQ(listed_and_detailed("A1").user_decision, "allow");
  EXPECT_EQ(listed_and_detailed("A1").confidence, "n/a");
  ASSERT_TRUE(repo().upsert_feedback(std::nullopt, "A1", "override_block", std::nullopt, 11));
  EXPECT_EQ(listed_and_detailed("A1").user_decision, "override_block");

  // The app item now has another kind; a zero latency still reads "0ms".
  ASSERT_TRUE(repo().upsert_registry("host", "Shared Key", std::nullopt, std::nullopt, 12));
  ASSERT_TRUE(repo().record_metrics(std::nullopt, "A1", std::nullopt, std::nullopt, 0));
  const ActivityLog log = listed_and_detailed("A1");
  // The trail still points at the same registry id, but the item is no longer an app, so the log
  // gives it no name.
  EXPECT_EQ(log.source_application, "Unknown");
  EXPECT_EQ(log.processing_time, "0ms");
  EXPECT_EQ(log.action, "translate");
}

TEST_F(ActivityLogTest, PagesCountFromTheNewestAudit) {
  // Audit i starts at i seconds, so a higher number in the id means a newer audit and the expected
  // pages can be read off the ids.
  for (int i = 1; i <= 35; ++i) bare_audit("A" + std::to_string(i), i * 1000);
  auto ids = [](const std::vector<ActivityLog>& logs) {
    std::vector<std::string> out;
    for (const auto& log : logs) out.push_back(log.request_id);
    return out;
  };
  // Page 2 of 10: the 21st to 30th newest.
  EXPECT_EQ(ids(list(10, 20)),
            (std::vector<std::string>{"A15", "A14", "A13", "A12", "A11", "A10", "A9", "A8", "A7", "A6"}));
  // The offset counts audits, not pages: offset 20 above skipped A35 to A16, the same 20 that this
  // first page returns.
  const auto first = list(20, 0);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front().request_id, "A35");
  EXPECT_EQ(first.back().request_id, "A16");
  // A limit of zero and an offset past the 35 audits are both answered with an empty page, not an
  // error.
  EXPECT_TRUE(list(0, 0).empty());
  EXPECT_TRUE(list(10, 40).empty());
}

TEST_F(ActivityLogTest, AnAuditWithoutItsTrailIsLeftOutAndItsDetailFails) {
  bare_audit("A1", 10);
  {
    auto c = raw_connection(db());  // foreign keys off on this connection only
    testing::exec(
        c, "INSERT INTO audits (id, trail_id, audit_type, start_ts) VALUES ('orphan', 'gone', 'tool', 20)");
  }
  // The orphan starts at 20, later than A1 at 10, so it would head the page if it were listed.
  const auto logs = list(10, 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].request_id, "A1");
  // get_audit_detail on the audit whose trail is gone returns an error, while get_activity_log on
  // an id that no audit has succeeds with an empty optional.
  auto detail = repo().get_audit_detail("orphan");
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message(), "database operation failed");
  auto missing = repo().get_activity_log("no-such-id");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(ActivityLogTest, ClearRemovesAuditsOnlyAndFinishesOnASecondCall) {
  // An assertion that fails inside the helper returns from the helper alone; without this wrapper
  // the test would go on with half of its rows.
  ASSERT_NO_FATAL_FAILURE(seed_audits_and_a_signal_naming_one());
  // Counted now and compared at the end, so the test does not depend on how many items the store
  // holds.
  const auto registries = count("SELECT COUNT(*) FROM registries");

  // A signal still names an audit: the clear fails at the audits and the
  // feedback deleted before them comes back (nothing is half-cleared).
  auto stopped = repo().clear_activity_logs();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "database operation failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audits"), 2);

  // With the signal gone the foreign key no longer stops the clear, and the same call runs to its
  // end.
  sql("DELETE FROM signals");
  ASSERT_TRUE(repo().clear_activity_logs().has_value());
  EXPECT_TRUE(list(20, 0).empty());
  auto detail = repo().get_activity_log("A1");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(*detail, std::nullopt);
  for (const char* table : {"audit_trails", "audit_results", "audit_content", "metrics", "feedback"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM registries"), registries);
  EXPECT_EQ(count("SELECT COUNT(*) FROM live_monitoring"), 1);
}

TEST_F(ActivityLogTest, TheAtomicClearDeletesNothingOnAFailureAndCountsWhatItDeletes) {
  ASSERT_NO_FATAL_FAILURE(seed_audits_and_a_signal_naming_one());
  // Read before the clear, which must report the same numbers. The feedback and audit counts are
  // known from the helper: one user action, on A1, and two audits.
  const auto trails = count("SELECT COUNT(*) FROM audit_trails");
  const auto results = count("SELECT COUNT(*) FROM audit_results");
  const auto contents = count("SELECT COUNT(*) FROM audit_content");
  const auto metrics = count("SELECT COUNT(*) FROM metrics");

  // A signal still names an audit: the audits refuse, and the feedback
  // deleted before them comes back.
  auto refused = repo().clear_activity_logs();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "database operation failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audits"), 2);

  sql("DELETE FROM signals");
  auto cleared = repo().clear_activity_logs();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().detail;
  // The order is part of the result: rows that point at an audit go before the audits, and the
  // results and trails that audits point at go after them, as the foreign keys require.
  const std::vector<DeletedRows> expected{
      {"feedback", 1}, {"audit_content", contents}, {"metrics", metrics},
      {"audits", 2},   {"audit_results", results},  {"audit_trails", trails}};
  EXPECT_EQ(*cleared, expected);
  EXPECT_TRUE(list(20, 0).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM live_monitoring"), 1);
}

}  // namespace
}  // namespace taviscor::store
