/*
 * Writes exchanges through the audit repository and compares the stored rows with what they should
 * be. The first tests follow one exchange through registry items, trail, result, audit, content,
 * metrics and feedback in one transaction, with its ids, its roll-back and the single-row steps.
 * The batch tests hold batches to the same standard: several store a batch, keep a snapshot, empty
 * the tables and expect the same exchanges written one by one to give the same snapshot. The last
 * ones check that pooled connections come back unchanged and that a failed commit loses nothing.
 */
#include "taviscor/store/repos/audit.hpp"

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit_test_fixture.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace taviscor::store {
namespace {

using testing::AuditStoreTest;

// Gives a full exchange without trail id, chat id or user action, so that a test sets just what it
// is about. The stored times come from `at` and not from the clock, which keeps the expected rows
// fixed.
RecordActivityAudit exchange(std::optional<std::string> audit_id, std::int64_t at = 1000) {
  RecordActivityAudit r;
  r.audit_id = std::move(audit_id);
  r.source_application = "Chat App";
  r.destination_host = "api.example.com";
  r.audit_type = AuditType::response;
  r.action = Action::translate;
  r.threat_level = ThreatLevel::medium;
  r.confidence = 0.87;
  r.total_latency_ms = 125;
  r.timestamp_ms = at;
  r.input_text = "my card is 4111";
  r.audit_data = "pii:card";
  r.output_text = "my card is [CARD_1]";
  return r;
}

class AuditRepoTest : public AuditStoreTest {
 protected:
  // Records every write to the audit tables, in order, inside the writer's
  // own transaction (so a roll-back removes its lines too).
  void log_writes() {
    // Registry items are watched on insert and on update, as an upsert can end as either. Content,
    // metrics and feedback are watched on insert alone, so an upsert that changes an existing row
    // of theirs leaves no line.
    sql(R"sql(
CREATE TABLE write_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT NOT NULL);
CREATE TRIGGER wl1 AFTER INSERT ON registries BEGIN INSERT INTO write_log (what) VALUES ('registry ' || NEW.kind); END;
CREATE TRIGGER wl2 AFTER UPDATE ON registries BEGIN INSERT INTO write_log (what) VALUES ('registry ' || NEW.kind); END;
CREATE TRIGGER wl3 AFTER INSERT ON audit_trails BEGIN INSERT INTO write_log (what) VALUES ('trail'); END;
CREATE TRIGGER wl4 AFTER UPDATE ON audit_trails BEGIN INSERT INTO write_log (what) VALUES ('trail close'); END;
CREATE TRIGGER wl5 AFTER INSERT ON audit_results BEGIN INSERT INTO write_log (what) VALUES ('result'); END;
CREATE TRIGGER wl6 AFTER INSERT ON audits BEGIN INSERT INTO write_log (what) VALUES ('audit'); END;
CREATE TRIGGER wl7 AFTER INSERT ON audit_content BEGIN INSERT INTO write_log (what) VALUES ('content'); END;
CREATE TRIGGER wl8 AFTER INSERT ON metrics BEGIN INSERT INTO write_log (what) VALUES ('metrics'); END;
CREATE TRIGGER wl9 AFTER INSERT ON feedback BEGIN INSERT INTO write_log (what) VALUES ('feedback'); END;
)sql");
  }
  std::vector<std::string> writes() { return rows("SELECT what FROM write_log ORDER BY seq"); }
};

TEST_F(AuditRepoTest, AnExchangeIsWrittenInOrderWithEveryValue) {
  log_writes();
  auto record = exchange("A1");
  record.trail_id = "T1";
  record.user_action = "Allow Once";  // stored as given, not normalised
  ASSERT_TRUE(repo().record_activity_audit(record).has_value());

  // The order follows which row names which: the trail needs the ids of both registry items, and
  // the audit needs the trail and the result. The trail is closed last, after the rows it sums up.
  EXPECT_EQ(writes(), (std::vector<std::string>{"registry app", "registry host", "trail", "result", "audit",
                                                "content", "metrics", "feedback", "trail close"}));
  // The app's key doubles as its display name, while the host is stored without one.
  EXPECT_EQ(
      rows("SELECT kind, key, display_name, created_at, updated_at FROM registries "
           "WHERE key IN ('Chat App', 'api.example.com') ORDER BY kind"),
      (std::vector<std::string>{"app|Chat App|Chat App|1000|1000", "host|api.example.com|NULL|1000|1000"}));
  // Closing the trail copied the action into final_decision and the confidence into risk_score.
  // With a single exchange the trail starts and ends at the same time.
  EXPECT_EQ(
      rows("SELECT t.id, t.chat_id, a.key, h.key, t.created_at, t.ended_at, t.final_decision, t.risk_score "
           "FROM audit_trails t JOIN registries a ON a.id = t.app_id JOIN registries h ON h.id = t.host_id"),
      std::vector<std::string>{"T1|NULL|Chat App|api.example.com|1000|1000|translate|0.87"});
  // The result's id is generated, so the test can check no more than its length, which is 26 for a
  // ULID.
  EXPECT_EQ(
      rows(
          "SELECT a.id, a.trail_id, a.audit_type, a.start_ts, a.end_ts, r.action, r.threat_level, "
          "r.meta_json, r.created_at, length(r.id) FROM audits a JOIN audit_results r ON r.id = a.result_id"),
      std::vector<std::string>{
          R"(A1|T1|response|1000|1000|translate|medium|{"audit_data":"pii:card","confidence":0.87}|1000|26)"});
  EXPECT_EQ(rows("SELECT * FROM audit_content"),
            std::vector<std::string>{"A1|my card is 4111|my card is [CARD_1]|NULL|NULL"});
  EXPECT_EQ(rows("SELECT audit_id, detection_latency_ms, model_latency_ms, total_latency_ms FROM metrics"),
            std::vector<std::string>{"A1|NULL|NULL|125"});
  EXPECT_EQ(rows("SELECT audit_id, user_action, correct_label, created_at FROM feedback"),
            std::vector<std::string>{"A1|Allow Once|NULL|1000"});
}

TEST_F(AuditRepoTest, ADuplicateAuditIdRollsBackTheWholeExchange) {
  ASSERT_TRUE(repo().record_activity_audit(exchange("A1")).has_value());
  // Installed after the first exchange, so a line in the log could come from the second one alone.
  log_writes();
  // App, host, trail and result are written before the audit row that clashes. They get new names
  // here so that anything left over from the roll-back would show up.
  auto again = exchange("A1", 2000);
  again.source_application = "Other App";
  again.destination_host = "other.example.com";
  again.trail_id = "T-new";
  again.user_action = "block";
  // Written alone, a repeated audit id is an error. record_activity_audits treats the same clash
  // differently and stores the exchange under a fresh id.
  auto failed = repo().record_activity_audit(again);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "database operation failed");

  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM registries WHERE key IN ('Other App', 'other.example.com')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_trails"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_results"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
  EXPECT_EQ(rows("SELECT updated_at FROM registries WHERE key = 'Chat App'"),
            std::vector<std::string>{"1000"});
}

TEST_F(AuditRepoTest, AbsentOrBlankIdsBecomeFreshUlids) {
  // A blank id counts as absent. An absent trail id takes over a given audit id, so R1 gets the
  // trail R1. When the audit id is generated as well, the trail gets a ULID of its own and the two
  // differ.
  const struct {
    const char* name;
    std::optional<std::string> audit_id;
    std::optional<std::string> trail_id;
    const char* audit_is;  // "fresh" or the expected id
    const char* trail_is;  // "fresh", "audit" or the expected id
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "fresh", "fresh"},
      {"audit id only", "R1", std::nullopt, "R1", "audit"},
      {"both", "R2", "T2", "R2", "T2"},
      {"empty audit id", "", std::nullopt, "fresh", "fresh"},
      {"second empty audit id", "", std::nullopt, "fresh", "fresh"},
      {"blank audit id", " \t", std::nullopt, "fresh", "fresh"},
      {"blank trail id", "R3", "  ", "R3", "audit"},
      {"empty trail id, blank audit id", " ", "", "fresh", "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that refer to others go first, because the foreign keys are enforced. The tables must
    // be empty, since the check below expects exactly one audit.
    sql("DELETE FROM feedback; DELETE FROM audit_content; DELETE FROM metrics; DELETE FROM audits; "
        "DELETE FROM audit_results; DELETE FROM audit_trails;");
    auto record = exchange(c.audit_id);
    record.trail_id = c.trail_id;
    ASSERT_TRUE(repo().record_activity_audit(record).has_value());
    const auto stored = rows("SELECT id || '|' || trail_id FROM audits");
    ASSERT_EQ(stored.size(), 1u);
    // None of the ids used here contains a '|', so the first one found parts the audit id from the
    // trail id.
    const std::string audit = stored[0].substr(0, stored[0].find('|'));
    const std::string trail = stored[0].substr(stored[0].find('|') + 1);
    if (std::string_view(c.audit_is) == "fresh") {
      EXPECT_EQ(audit.size(), 26u);
    } else {
      EXPECT_EQ(audit, c.audit_is);
    }
    if (std::string_view(c.trail_is) == "fresh") {
      EXPECT_EQ(trail.size(), 26u);
      EXPECT_NE(trail, audit);
    } else if (std::string_view(c.trail_is) == "audit") {
      EXPECT_EQ(trail, audit);
    } else {
      EXPECT_EQ(trail, c.trail_is);
    }
  }
}

TEST_F(AuditRepoTest, ALaterExchangeJoinsTheTrailAndClosesItWithItsOwnDecision) {
  auto first = exchange("A1", 1000);
  first.trail_id = "T";
  first.chat_id = "chat-1";
  ASSERT_TRUE(repo().record_activity_audit(first).has_value());
  auto second = exchange("A2", 5000);
  second.trail_id = "T";
  second.chat_id = "chat-2";
  second.source_application = "Another App";
  second.action = Action::block;
  // Without a confidence the trail's risk score must become 0.0 and not keep the first exchange's
  // 0.87.
  second.confidence.reset();
  second.audit_data.reset();
  ASSERT_TRUE(repo().record_activity_audit(second).has_value());

  // A trail that exists keeps the chat, the app and the start time of the exchange that made it.
  // Its end, decision and risk score are those of the exchange written last.
  EXPECT_EQ(rows("SELECT t.chat_id, a.key, t.created_at, t.ended_at, t.final_decision, t.risk_score "
                 "FROM audit_trails t JOIN registries a ON a.id = t.app_id"),
            std::vector<std::string>{"chat-1|Chat App|1000|5000|block|0.0"});
  EXPECT_EQ(
      rows("SELECT r.meta_json FROM audits a JOIN audit_results r ON r.id = a.result_id WHERE a.id = 'A2'"),
      std::vector<std::string>{R"({"audit_data":null,"confidence":null})"});
  // Neither exchange carried a user action, so no feedback row may appear.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audits WHERE trail_id = 'T'"), 2);
}

// Eight threads write five exchanges each into the same trail, with the same two registry items.
// All 40 audits must be there, but one trail and two items, so creating the shared rows has to
// cope with another thread having done it first.
TEST_F(AuditRepoTest, ConcurrentExchangesOfOneTrailAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // shared by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto record = exchange("A-" + std::to_string(t) + "-" + std::to_string(i), 1000 + i);
        record.trail_id = "shared";
        record.action = t % 2 == 0 ? Action::allow : Action::block;
        if (!repo().record_activity_audit(record)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audits WHERE trail_id = 'shared'"), kThreads * kEach);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_trails"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metrics"), kThreads * kEach);
  EXPECT_EQ(count("SELECT COUNT(*) FROM registries WHERE key IN ('Chat App', 'api.example.com')"), 2);
}

TEST_F(AuditRepoTest, RegistryUpsertsKeepWhatTheyDoNotSet) {
  // Display name and metadata go in through the upsert and three more columns by hand, so that the
  // exchange that names this host next has something to overwrite.
  auto host = repo().upsert_registry("host", "api.example.com", "Example API", R"({"a":1})", 10);
  ASSERT_TRUE(host.has_value());
  sql("UPDATE registries SET description = 'kept', vendor = 'v', category = 'c' WHERE key = "
      "'api.example.com'");
  ASSERT_TRUE(repo().record_activity_audit(exchange("A1", 20)).has_value());
  // An exchange passes no display name for its host, so the stored one stays, and updated_at alone
  // moves, from 10 to 20.
  EXPECT_EQ(
      rows(
          "SELECT id, kind, display_name, metadata_json, description, created_at, updated_at FROM registries "
          "WHERE key = 'api.example.com'"),
      std::vector<std::string>{host->id + R"(|host|Example API|{"a":1}|kept|10|20)"});

  // Keys are unique across kinds: another kind takes the item over.
  auto moved = repo().upsert_registry("app", "api.example.com", std::nullopt, std::nullopt, 30);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->id, host->id);
  EXPECT_EQ(moved->kind, "app");
  EXPECT_EQ(moved->display_name, "Example API");
  EXPECT_EQ(moved->description, "kept");
  EXPECT_EQ(moved->vendor, "v");
  EXPECT_EQ(moved->category, "c");
  EXPECT_EQ(moved->created_at, 10);
  EXPECT_EQ(moved->updated_at, 30);

  // The lookup asks for the kind as well as the id: after the change, asking for a host succeeds
  // but finds nothing.
  auto as_app = repo().get_registry_key(host->id, "app");
  auto as_host = repo().get_registry_key(host->id, "host");
  ASSERT_TRUE(as_app && as_host);
  EXPECT_EQ(*as_app, "api.example.com");
  EXPECT_EQ(*as_host, std::nullopt);
}

TEST_F(AuditRepoTest, SingleRowStepsWriteAndReadBack) {
  auto app = repo().upsert_registry("app", "App", "App", std::nullopt, 1);
  auto host = repo().upsert_registry("host", "h", std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(app && host);
  // The trail and the result have to exist before append_audit, which refers to both by id.
  auto trail = repo().create_trail("T", "chat", app->id, host->id, 5);
  ASSERT_TRUE(trail.has_value()) << trail.error().detail;
  EXPECT_EQ(trail->chat_id, "chat");
  EXPECT_EQ(trail->final_decision, std::nullopt);
  // Unlike the upserts, the create steps refuse an id that exists already.
  auto duplicate = repo().create_trail("T", std::nullopt, app->id, host->id, 6);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "database operation failed");

  auto bare = repo().create_result(std::nullopt, Action::hold, ThreatLevel::high, std::nullopt, 7);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->id.size(), 26u);
  EXPECT_EQ(bare->meta_json, std::nullopt);
  EXPECT_EQ(bare->action, "hold");
  auto with_meta =
      repo().create_result("R", Action::block, ThreatLevel::low, nlohmann::json{{"b", 1}, {"a", "x"}}, 7);
  ASSERT_TRUE(with_meta.has_value());
  EXPECT_EQ(with_meta->meta_json, R"({"a":"x","b":1})");
  EXPECT_FALSE(repo().create_result("R", Action::block, ThreatLevel::low, std::nullopt, 7).has_value());

  auto audit = repo().append_audit("A", "T", AuditType::mcp, std::string("R"), 8, std::nullopt);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->audit_type, "mcp");
  EXPECT_EQ(audit->end_ts, std::nullopt);
  // Two separate refusals: here the id A is taken, and in the next call the trail does not exist,
  // so the foreign key stops the row.
  EXPECT_FALSE(repo().append_audit("A", "T", AuditType::mcp, std::nullopt, 8, 9).has_value());
  EXPECT_FALSE(repo().append_audit("B", "no-such-trail", AuditType::mcp, std::nullopt, 8, 9).has_value());

  auto content =
      repo().upsert_content("A", "in", std::nullopt, nlohmann::json{{"z", 1}, {"y", 2}}, std::nullopt);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->input_meta_json, R"({"y":2,"z":1})");
  // Upserting content replaces the row as a whole. What this second call leaves out becomes NULL,
  // so the input and its metadata are gone; to change one column a caller must pass the others
  // again.
  content = repo().upsert_content("A", std::nullopt, "out", std::nullopt, std::nullopt);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->input_text, std::nullopt);
  EXPECT_EQ(content->output_text, "out");
  EXPECT_EQ(content->input_meta_json, std::nullopt);

  auto metrics = repo().record_metrics("M1", "A", 1, 2, 3);
  ASSERT_TRUE(metrics.has_value());
  // An audit has one metrics row. This call finds A's row, overwrites its values, clears the ones
  // it leaves out and does not take over the new id M2.
  metrics = repo().record_metrics("M2", "A", std::nullopt, std::nullopt, 4);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->id, "M1");  // the row keeps its id
  EXPECT_EQ(metrics->detection_latency_ms, std::nullopt);
  EXPECT_EQ(metrics->total_latency_ms, 4);

  auto feedback = repo().upsert_feedback("F1", "A", "override_allow", std::nullopt, 10);
  ASSERT_TRUE(feedback.has_value());
  // A second feedback on the same audit replaces the action and the time of the first.
  feedback = repo().upsert_feedback("F2", "A", "override_block", std::nullopt, 11);
  ASSERT_TRUE(feedback.has_value());
  EXPECT_EQ(feedback->user_action, "override_block");
  EXPECT_EQ(feedback->created_at, 11);

  auto got = repo().get_audit("A");
  ASSERT_TRUE(got.has_value());
  // Still R: the refused second append of A left the stored row as it was.
  EXPECT_EQ((*got)->result_id, "R");
  auto none = repo().get_audit("nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

// Matching ignores case but not spaces, so " allow" is not recognised. The short forms are stored
// with the override_ prefix, unlike the user action of an exchange, which is stored as given. An
// unrecognised or absent decision is still a success and writes nothing.
TEST_F(AuditRepoTest, LegacyDecisionsBackfillFeedbackWhenRecognised) {
  ASSERT_TRUE(repo().record_activity_audit(exchange("A1")).has_value());
  const struct {
    std::optional<std::string> decision;
    const char* stored;  // nullptr: nothing written
  } cases[] = {
      {"Allow", "override_allow"},
      {"OVERRIDE_BLOCK", "override_block"},
      {"block", "override_block"},
      {"override_allow", "override_allow"},
      {"ignore", nullptr},
      {" allow", nullptr},
      {"", nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision.value_or("(absent)"));
    // Without this a row written for an earlier case could pass for this one's.
    sql("DELETE FROM feedback");
    ASSERT_TRUE(repo().backfill_feedback_if_present("A1", c.decision, 77).has_value());
    if (c.stored) {
      EXPECT_EQ(rows("SELECT user_action, created_at FROM feedback WHERE audit_id = 'A1'"),
                std::vector<std::string>{std::string(c.stored) + "|77"});
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
    }
  }
}

TEST_F(AuditRepoTest, DashboardCountsAuditsAndBlockedPolicyActions) {
  // With nothing stored the counts are zeros, not an error.
  auto empty = repo().dashboard_kpis();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(empty->blocked, 0);

  auto blocked = exchange("A1");
  blocked.action = Action::block;
  ASSERT_TRUE(repo().record_activity_audit(blocked).has_value());
  ASSERT_TRUE(repo().record_activity_audit(exchange("A2")).has_value());
  sql("INSERT INTO policy_action_history (id, flow_id, decision, item_type, identifier, created_at) VALUES "
      "('p1', 'f', 'block', 'app', 'x', 1), ('p2', 'f', 'block', 'host', 'y', 1), ('p3', 'f', 'allow', "
      "'app', 'z', 1)");
  // `total` counts the two audits alone. `blocked` adds the one blocked audit to the two 'block'
  // rows of the policy history, 1 + 2 = 3; the 'allow' row p3 counts in neither.
  auto kpis = repo().dashboard_kpis();
  ASSERT_TRUE(kpis.has_value());
  EXPECT_EQ(kpis->total, 2);
  EXPECT_EQ(kpis->blocked, 3);
}

// The audit path's writer: many exchanges in one transaction, each alone in
// failing, and a request id that was stored before kept under a fresh id.
TEST_F(AuditRepoTest, ABatchKeepsEveryExchangeButAFailingOne) {
  ASSERT_TRUE(repo().record_activity_audit(exchange("R1", 10)).has_value());
  // A peer that numbered its requests afresh: "R1" again, with no trail of
  // its own (so its trail would have been the earlier exchange's).
  auto repeated = exchange("R1", 20);
  // Repeats R1 too, but names a trail, which must be kept although the audit id is replaced.
  auto with_trail = exchange("R1", 30);
  with_trail.trail_id = "T-own";
  // The content insert of this one fails (a second "poison" text breaks a
  // unique index): only it goes back.
  sql("CREATE UNIQUE INDEX refuse_poison ON audit_content (input_text) WHERE input_text = 'poison'; "
      "UPDATE audit_content SET input_text = 'poison' WHERE audit_id = 'R1'");
  auto poison = exchange("P1", 40);
  poison.input_text = "poison";
  const std::vector<RecordActivityAudit> batch = {exchange("B1", 50), repeated, poison, with_trail,
                                                  exchange("B2", 60)};
  // The results stand in the order of the input, one for each exchange, and hold either the stored
  // audit id or the error.
  const auto results = repo().record_activity_audits(batch);
  ASSERT_EQ(results.size(), batch.size());
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(*results[0], "B1");
  ASSERT_TRUE(results[1].has_value());
  EXPECT_EQ(results[1]->size(), 26U);  // a fresh ULID
  EXPECT_NE(*results[1], "R1");
  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(results[2].error().message(), "database operation failed");
  ASSERT_TRUE(results[3].has_value());
  EXPECT_NE(*results[3], "R1");
  EXPECT_EQ(*results[4], "B2");

  // The repeat at 20 has a trail named after its fresh id, so it did not slip into the trail R1 of
  // the earlier exchange.
  EXPECT_EQ(rows("SELECT a.trail_id, a.start_ts FROM audits a ORDER BY a.start_ts"),
            (std::vector<std::string>{"R1|10", *results[1] + "|20", "T-own|30", "B1|50", "B2|60"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audits WHERE id = 'P1'"), 0);
  // R1, B1, B2 and the two repeats make five, so no result of the failed P1 stayed behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_results"), 5);
  // The first "R1" and its trail are as they were.
  EXPECT_EQ(rows("SELECT ended_at FROM audit_trails WHERE id = 'R1'"), std::vector<std::string>{"10"});
  EXPECT_TRUE(repo().record_activity_audits({}).empty());
}

// The audit server prepares each exchange on its connection's thread (ids,
// the result's metadata text); stored, a prepared exchange's rows are an
// unprepared one's, under the ids it was prepared with, in a batch as alone.
TEST_F(AuditRepoTest, APreparedExchangeIsStoredAsAnUnpreparedOne) {
  // Compares values and leaves out the ids, which differ between the two exchanges by design. The
  // left join keeps an audit without feedback in the answer, so a lost feedback row would show as
  // '-'.
  const char* const kRows =
      "SELECT t.created_at, t.ended_at, t.final_decision, t.risk_score, a.audit_type, a.start_ts, a.end_ts, "
      "r.action, r.threat_level, r.meta_json, c.input_text, c.output_text, m.total_latency_ms, "
      "COALESCE(f.user_action, '-') FROM audits a JOIN audit_trails t ON t.id = a.trail_id "
      "JOIN audit_results r ON r.id = a.result_id JOIN audit_content c ON c.audit_id = a.id "
      "JOIN metrics m ON m.audit_id = a.id LEFT JOIN feedback f ON f.audit_id = a.id WHERE a.id = ";
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batch" : "alone");
    // Both rounds write to the same database, so each needs audit ids of its own.
    const std::string plain_id = batched ? "U2" : "U1";
    const std::string prepared_id = batched ? "P2" : "P1";
    auto plain = exchange(plain_id);
    plain.user_action = "user_blocked";
    auto prepared = plain;
    prepared.audit_id = prepared_id;
    // Preparing turns the audit data into the finished metadata text, which is why the field is
    // empty afterwards, and fixes the ids of the rows to come. With no trail given, the trail id
    // equals the audit id.
    prepare_activity_audit(prepared);
    EXPECT_FALSE(prepared.audit_data.has_value());
    ASSERT_TRUE(prepared.prepared.has_value());
    EXPECT_EQ(prepared.prepared->audit_id, prepared_id);
    EXPECT_EQ(prepared.prepared->trail_id, prepared_id);
    if (batched) {
      for (const auto& written : repo().record_activity_audits(std::vector{plain, prepared})) {
        ASSERT_TRUE(written.has_value());
      }
    } else {
      ASSERT_TRUE(repo().record_activity_audit(plain).has_value());
      ASSERT_TRUE(repo().record_activity_audit(prepared).has_value());
    }
    EXPECT_EQ(rows(kRows + ("'" + prepared_id + "'")), rows(kRows + ("'" + plain_id + "'")));
    // The result, metrics and feedback rows must carry the ids fixed by preparing, not new ones
    // drawn while writing.
    EXPECT_EQ(rows("SELECT a.result_id || '|' || m.id || '|' || f.id FROM audits a JOIN metrics m ON "
                   "m.audit_id = a.id "
                   "JOIN feedback f ON f.audit_id = a.id WHERE a.id = '" +
                   prepared_id + "'"),
              std::vector<std::string>{prepared.prepared->result_id + "|" + prepared.prepared->metrics_id +
                                       "|" + prepared.prepared->feedback_id});
  }
}

// A batch inserts its results, audits and their rows many to a statement.
// A batch of 75 (statements of 64, 8, 2 and 1 rows) leaves every row of
// every audit table, and every total, as the same exchanges written one by
// one do: exchanges sharing a trail, feedback on some, no output on others,
// and content left behind by an audit that is gone (upserted). An id given
// twice in one batch is kept the second time under a fresh id.
TEST_F(AuditRepoTest, ABatchOfManyLeavesEveryRowAsWritesOneByOneDo) {
  std::vector<RecordActivityAudit> batch;
  for (int i = 0; i < 75; ++i) {
    // 7919 mod 75 is 44, which shares no factor with 75, so the times cover 1000 to 1074 without a
    // repeat but out of order: 1000, 1044, 1013 and so on.
    RecordActivityAudit r = exchange("M" + std::to_string(i), 1000 + (i * 7919 % 75));
    r.input_text = "text " + std::to_string(i);
    // Of the 75 exchanges 25 carry feedback, 15 share one trail and 11 have no output. The steps
    // 3, 5 and 7 make these properties meet in changing combinations.
    if (i % 3 == 0) r.user_action = "user_blocked";
    if (i % 5 == 0) r.trail_id = "T-shared";
    if (i % 7 == 0) r.output_text.reset();
    r.action = i % 2 == 0 ? Action::allow : Action::block;
    // Preparing ahead of both runs fixes the generated ids, so whole rows can be compared.
    // Otherwise each run would draw new ids and the snapshots could not match.
    prepare_activity_audit(r);
    batch.push_back(std::move(r));
  }
  // Totals of zero are left out, because the deletes between the two runs may leave such rows
  // behind. The checks below pick snapshots by position, so the order of this list matters.
  const char* const kTables[] = {
      "SELECT * FROM audit_trails ORDER BY id",
      "SELECT * FROM audit_results ORDER BY id",
      "SELECT * FROM audits ORDER BY id",
      "SELECT * FROM audit_content ORDER BY audit_id",
      "SELECT * FROM metrics ORDER BY id",
      "SELECT * FROM feedback ORDER BY id",
      "SELECT * FROM audit_pair_totals WHERE total != 0 ORDER BY 1, 2",
      "SELECT * FROM audit_time_totals WHERE total != 0 ORDER BY 1",
      "SELECT * FROM audit_facet_totals WHERE total != 0 ORDER BY 1, 2, 3, 4",
      "SELECT * FROM audit_kind_totals WHERE total != 0 ORDER BY 1, 2",
  };
  const auto snapshot = [&] {
    std::vector<std::vector<std::string>> out;
    for (const char* query : kTables) out.push_back(rows(query));
    return out;
  };
  const auto left_behind = [&] {
    sql("PRAGMA foreign_keys = OFF; INSERT INTO audit_content (audit_id, input_text) VALUES ('M4', 'old'); "
        "PRAGMA foreign_keys = ON");
  };

  left_behind();
  const auto results = repo().record_activity_audits(batch);
  ASSERT_EQ(results.size(), batch.size());
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], *batch[i].audit_id);
  const auto batched = snapshot();
  // Position 2 is the audits and position 5 the feedback, one row for each i divisible by 3.
  EXPECT_EQ(batched[2].size(), 75U);
  EXPECT_EQ(batched[5].size(), 25U);
  EXPECT_EQ(rows("SELECT input_text FROM audit_content WHERE audit_id = 'M4'"),
            std::vector<std::string>{"text 4"});

  // The registry items stay, so that trails and totals of the second run name the same app and
  // host ids. The leftover content for M4 is put back afterwards to give both runs the same start.
  sql("DELETE FROM metrics; DELETE FROM audit_content; DELETE FROM feedback; DELETE FROM audits; "
      "DELETE FROM audit_results; DELETE FROM audit_trails");
  left_behind();
  for (const auto& record : batch) ASSERT_TRUE(repo().record_activity_audit(record).has_value());
  EXPECT_EQ(snapshot(), batched);

  // The first D1 takes the id. The second is stored under a ULID, and its trail, which would have
  // been D1, follows the fresh id.
  const auto twice = repo().record_activity_audits(std::vector{exchange("D1", 5), exchange("D1", 6)});
  ASSERT_EQ(twice.size(), 2U);
  ASSERT_TRUE(twice[0].has_value() && twice[1].has_value());
  EXPECT_EQ(*twice[0], "D1");
  EXPECT_EQ(twice[1]->size(), 26U);
  // Times below 10 pick out these two audits, as the earlier ones start at 1000.
  EXPECT_EQ(rows("SELECT trail_id, start_ts FROM audits WHERE start_ts < 10 ORDER BY start_ts"),
            (std::vector<std::string>{"D1|5", *twice[1] + "|6"}));
}

// A batch upserts each registry item once and its last values before the
// commit: the items end as the exchanges written one by one leave them,
// including a key that is an app in one exchange and a host in another, and
// times that do not rise.
TEST_F(AuditRepoTest, ABatchLeavesTheRegistryAsWritesOneByOneDo) {
  // No audit id is given, so each run draws fresh ones; the comparison therefore goes by registry
  // keys and times.
  const auto at = [](std::string app, std::string host, std::int64_t ts) {
    RecordActivityAudit r = exchange(std::optional<std::string>{}, ts);
    r.source_application = std::move(app);
    r.destination_host = std::move(host);
    return r;
  };
  const std::vector<RecordActivityAudit> batch = {at("Chat", "api.example", 10), at("Chat", "shared", 20),
                                                  at("shared", "api.example", 30), at("Chat", "shared", 40),
                                                  at("Chat", "api.example", 35)};
  const char* const kItems =
      "SELECT key, kind, COALESCE(display_name, '-'), created_at, updated_at FROM registries "
      "WHERE key IN ('Chat', 'api.example', 'shared') ORDER BY key";
  const char* const kTrails =
      "SELECT t.created_at, a.key, h.key FROM audit_trails t JOIN registries a ON a.id = t.app_id "
      "JOIN registries h ON h.id = t.host_id ORDER BY t.created_at";
  for (const auto& written : repo().record_activity_audits(batch)) ASSERT_TRUE(written.has_value());
  const auto batched_items = rows(kItems);
  const auto batched_trails = rows(kTrails);
  // updated_at is the time of the last write, not the highest: Chat was written at 10, 20, 40 and
  // then 35, so it ends at 35. The key "shared" was a host at 20, an app at 30 and a host again at
  // 40; it ends as a host but keeps the display name it got as an app.
  EXPECT_EQ(batched_items, (std::vector<std::string>{"Chat|app|Chat|10|35", "api.example|host|-|10|35",
                                                     "shared|host|shared|20|40"}));

  // The registry items go too this time. Left in place they would keep their created_at, and the
  // second run would not start from nothing.
  sql("DELETE FROM metrics; DELETE FROM audit_content; DELETE FROM feedback; DELETE FROM audits; "
      "DELETE FROM audit_results; DELETE FROM audit_trails; "
      "DELETE FROM registries WHERE key IN ('Chat', 'api.example', 'shared')");
  for (const auto& record : batch) ASSERT_TRUE(repo().record_activity_audit(record).has_value());
  EXPECT_EQ(rows(kItems), batched_items);
  EXPECT_EQ(rows(kTrails), batched_trails);
}

// A batch applies its audits' totals once, before its commit, in place of
// the audit insert triggers: every total ends as the triggers leave it when
// the same exchanges are written one by one, and as a count over the rows
// gives it. The fixture holds what the batch must get right: a trail that
// exists already under another app (its audits count for that trail's app
// and host), a trail the batch creates that an audit stored earlier already
// names, exchanges sharing a trail within the batch, every action and
// several types, and quarter hours on both sides of 1970.
TEST_F(AuditRepoTest, ABatchLeavesTheTotalsAsTheTriggersDo) {
  // An empty trail id counts as absent, so such an exchange gets a trail named after its audit.
  const auto at = [](std::string id, std::string app, std::string trail, AuditType type, Action action,
                     std::int64_t ts) {
    RecordActivityAudit r = exchange(std::move(id), ts);
    r.source_application = std::move(app);
    r.destination_host = r.source_application + ".example";
    r.trail_id = std::move(trail);
    r.audit_type = type;
    r.action = action;
    return r;
  };
  // A quarter hour is 900'000 ms, so B1 to B7 fall into the buckets 0, -1, 0, 1, -1, -2 and 0. The
  // times sit directly on either side of the boundaries, where rounding the wrong way would show.
  const std::vector<RecordActivityAudit> batch = {
      at("B1", "Chat", "", AuditType::request, Action::block, 1'000),
      at("B2", "Chat", "", AuditType::response, Action::allow, -1),
      at("B3", "Mail", "T-old", AuditType::request, Action::block, 899'999),
      at("B4", "Mail", "T-shared", AuditType::tool, Action::translate, 900'000),
      at("B5", "Chat", "T-shared", AuditType::tool, Action::hold, -900'000),
      at("B6", "Chat", "T-named", AuditType::request, Action::allow, -900'001),
      at("B7", "Code", "", AuditType::mcp, Action::block, 1'000),
  };
  // A trail of another app written before, and an audit that names a trail
  // the batch creates.
  const auto prepare = [&] {
    // P1 makes T-old a trail of the app Old, which B3 from Mail joins later. The orphan has no
    // trail yet, so it belongs to no pair until B6 creates T-named.
    ASSERT_TRUE(repo().record_activity_audit(at("P1", "Old", "T-old", AuditType::request, Action::allow, 5)));
    sql("PRAGMA foreign_keys = OFF; INSERT INTO audits (id, trail_id, audit_type, start_ts) "
        "VALUES ('orphan', 'T-named', 'request', 7); PRAGMA foreign_keys = ON");
  };
  // Entry i here must give the same columns in the same order as entry i of kTruth, since the two
  // are compared row by row.
  const char* const kTotals[] = {
      "SELECT app_id, host_id, total, blocked FROM audit_pair_totals WHERE total != 0 ORDER BY 1, 2",
      "SELECT bucket, total, blocked FROM audit_time_totals WHERE total != 0 ORDER BY 1",
      "SELECT app_id, host_id, audit_type, decision, total FROM audit_facet_totals WHERE total != 0 "
      "ORDER BY 1, 2, 3, 4",
      "SELECT audit_type, decision, total FROM audit_kind_totals WHERE total != 0 ORDER BY 1, 2",
  };
  // Recounts everything from the rows. SQLite's integer division cuts toward zero, which would put
  // -1 into bucket 0, so negative times are shifted: -1 gives 0 / 900000 - 1 = -1, and -900001
  // gives -900000 / 900000 - 1 = -2. An audit without a result, such as the orphan, counts as
  // 'allow'.
  const char* const kTruth[] = {
      "SELECT t.app_id, t.host_id, COUNT(*), COALESCE(SUM(r.action = 'block'), 0) FROM audits a "
      "JOIN audit_trails t ON t.id = a.trail_id LEFT JOIN audit_results r ON r.id = a.result_id "
      "GROUP BY 1, 2 ORDER BY 1, 2",
      "SELECT CASE WHEN a.start_ts >= 0 THEN a.start_ts / 900000 ELSE (a.start_ts + 1) / 900000 - 1 END, "
      "COUNT(*), COALESCE(SUM(r.action = 'block'), 0) FROM audits a "
      "LEFT JOIN audit_results r ON r.id = a.result_id GROUP BY 1 ORDER BY 1",
      "SELECT t.app_id, t.host_id, a.audit_type, COALESCE(r.action, 'allow'), COUNT(*) "
      "FROM audits a JOIN audit_trails t ON t.id = a.trail_id "
      "LEFT JOIN audit_results r ON r.id = a.result_id GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4",
      "SELECT a.audit_type, COALESCE(r.action, 'allow'), COUNT(*) FROM audits a "
      "LEFT JOIN audit_results r ON r.id = a.result_id GROUP BY 1, 2 ORDER BY 1, 2",
  };
  const auto snapshot = [&] {
    std::vector<std::vector<std::string>> out;
    for (const char* query : kTotals) out.push_back(rows(query));
    return out;
  };

  prepare();
  for (const auto& written : repo().record_activity_audits(batch)) ASSERT_TRUE(written.has_value());
  const auto batched = snapshot();
  for (std::size_t i = 0; i < std::size(kTruth); ++i) {
    SCOPED_TRACE(kTotals[i]);
    // Pairs go by the trail's app and host, not the exchange's: B4 creates T-shared for Mail, so
    // Chat's B5 on that trail counts for Mail.
    EXPECT_EQ(batched[i], rows(kTruth[i]));
  }
  // Old's pair holds its own audit and Mail's on its trail; Code's is there.
  EXPECT_EQ(count("SELECT total FROM audit_pair_totals p JOIN registries r ON r.id = p.app_id "
                  "WHERE r.key = 'Old'"),
            2);
  // This table must be empty once the batch has returned.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_totals_deferred"), 0);

  // The same exchanges one by one, each counted by the triggers. The rows
  // go (the triggers take their counts back); the registry items stay, so
  // the totals name the same ids.
  sql("PRAGMA foreign_keys = OFF; DELETE FROM metrics; DELETE FROM audit_content; DELETE FROM feedback; "
      "DELETE FROM audits; DELETE FROM audit_results; DELETE FROM audit_trails; PRAGMA foreign_keys = ON");
  // Makes sure the deletes took the counts back; with any left over, the second run would add to
  // them and the snapshots would differ.
  EXPECT_EQ(rows(kTotals[3]), std::vector<std::string>{});
  prepare();
  for (const auto& record : batch) ASSERT_TRUE(repo().record_activity_audit(record).has_value());
  EXPECT_EQ(snapshot(), batched);
}

// A batch checkpoints the log only past its own bound, and leaves its
// connection as the pool set it up (every pooled connection checkpoints
// after its own commits again); the caller checkpoints beside it.
TEST_F(AuditRepoTest, ABatchLeavesTheCheckpointToItsCallerAndItsConnectionAsItWas) {
  std::vector<RecordActivityAudit> batch;
  for (int i = 0; i < 64; ++i) batch.push_back(exchange("C" + std::to_string(i), 100 + i));
  for (const auto& written : repo().record_activity_audits(batch)) ASSERT_TRUE(written.has_value());
  {
    // The connections are kept here so that the pool cannot hand the same one out twice; the five
    // rounds look at five different ones.
    std::vector<PooledConnection> all;
    for (int i = 0; i < 5; ++i) {
      auto c = store().acquire();
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(testing::query_int(**c, "PRAGMA wal_autocheckpoint"), 1000);
      EXPECT_EQ(testing::query_int(**c, "PRAGMA temp_store"), 0);
      EXPECT_EQ(testing::query_int(**c, "PRAGMA foreign_keys"), 1);
      // Its triggers run again (the batch switches them off).
      testing::exec(
          **c,
          "CREATE TEMP TABLE fired (n); CREATE TEMP TRIGGER fire AFTER INSERT ON fired WHEN NEW.n = 0 "
          "BEGIN INSERT INTO fired VALUES (1); END; INSERT INTO fired VALUES (0)");
      // Inserting 0 fires the trigger, which inserts 1, and the WHEN clause stops it there: two
      // rows. With triggers still off there would be one. The temp table is private to its
      // connection, so each connection can create its own.
      EXPECT_EQ(testing::query_int(**c, "SELECT COUNT(*) FROM fired"), 2);
      all.push_back(std::move(*c));
    }
  }
  // The block above has ended, so none of the five connections is still held when the log is
  // checkpointed.
  ASSERT_TRUE(store().checkpoint_wal().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audits WHERE id LIKE 'C%'"), 64);
}

// One writer stores batch after batch on the connection it keeps set up,
// one that fails on the way included (written again exchange by exchange,
// counted by the triggers): every total is what the triggers would have
// counted, and once the writer is gone every pooled connection is as the
// pool set it up.
TEST_F(AuditRepoTest, AWriterKeepsItsConnectionAcrossBatchesAndCountsEachOnce) {
  // The partial unique index lets one audit have the text "poison", so the second one to bring it
  // fails.
  sql("CREATE UNIQUE INDEX refuse_poison ON audit_content (input_text) WHERE input_text = 'poison'");
  auto poison = [&](std::string id, std::int64_t ts) {
    RecordActivityAudit r = exchange(std::move(id), ts);
    r.input_text = "poison";
    r.action = Action::block;
    return r;
  };
  {
    // The writer lives in this block alone. The checks on the pool must come after its end, when
    // it no longer keeps a connection.
    AuditBatchWriter writer(store());
    const std::vector<std::vector<RecordActivityAudit>> batches = {
        {exchange("W1", 10), exchange("W2", 900'000)},
        {exchange("W3", 20), poison("W4", 30), poison("W5", 1'800'000)},
        {exchange("W6", 40), exchange("W7", -5)},
    };
    // W4 takes the one "poison" allowed and W5 then fails, which upsets the middle batch. W3 and
    // W4 must still be stored, and the batch after it must work as usual.
    const std::vector<std::vector<bool>> stored = {{true, true}, {true, true, false}, {true, true}};
    for (std::size_t b = 0; b < batches.size(); ++b) {
      SCOPED_TRACE(b);
      const auto results = writer.write(batches[b]);
      ASSERT_EQ(results.size(), batches[b].size());
      for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].has_value(), stored[b][i]);
    }
    EXPECT_TRUE(writer.write({}).empty());
  }
  EXPECT_EQ(rows("SELECT id FROM audits ORDER BY start_ts"),
            (std::vector<std::string>{"W7", "W1", "W3", "W4", "W6", "W2"}));
  // W1, W3, W4 and W6 fall into bucket 0, with W4 as the blocked one. W2 at 900'000 opens bucket 1
  // and W7 at -5 belongs to bucket -1. W5 would have been in bucket 2, which must not appear.
  EXPECT_EQ(rows("SELECT bucket, total, blocked FROM audit_time_totals WHERE total != 0 ORDER BY 1"),
            (std::vector<std::string>{"-1|1|0", "0|4|1", "1|1|0"}));
  EXPECT_EQ(rows("SELECT audit_type, decision, total FROM audit_kind_totals WHERE total != 0 ORDER BY 1, 2"),
            rows("SELECT a.audit_type, COALESCE(r.action, 'allow'), COUNT(*) FROM audits a "
                 "LEFT JOIN audit_results r ON r.id = a.result_id GROUP BY 1, 2 ORDER BY 1, 2"));
  // Six audits were stored, so a batch counted twice, once as a batch and once by the triggers,
  // would push this sum higher.
  EXPECT_EQ(count("SELECT COALESCE(SUM(total), 0) FROM audit_pair_totals"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_totals_deferred"), 0);
  // The batches check no foreign key, and each row names what is there.
  EXPECT_EQ(rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
  // As in the test before, the connections are held together so that each round gets a different
  // one.
  std::vector<PooledConnection> all;
  for (int i = 0; i < 5; ++i) {
    auto c = store().acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(testing::query_int(**c, "PRAGMA wal_autocheckpoint"), 1000);
    EXPECT_EQ(testing::query_int(**c, "PRAGMA temp_store"), 0);
    EXPECT_EQ(testing::query_int(**c, "PRAGMA foreign_keys"), 1);
    testing::exec(
        **c,
        "CREATE TEMP TABLE fired (n); CREATE TEMP TRIGGER fire AFTER INSERT ON fired WHEN NEW.n = 0 "
        "BEGIN INSERT INTO fired VALUES (1); END; INSERT INTO fired VALUES (0)");
    EXPECT_EQ(testing::query_int(**c, "SELECT COUNT(*) FROM fired"), 2);
    all.push_back(std::move(*c));
  }
}

TEST_F(AuditRepoTest, ABatchThatCannotCommitIsWrittenAgainExchangeByExchange) {
  // The batch's commit fails writing the log (a disk error on its first
  // write): nothing of it stays, and each exchange is written again alone,
  // once.
  platform::SimEnv env({.root = db().parent_path()});
  // `env` is declared before this store so that it outlives it; the store keeps using the
  // environment and its file faults until it is destroyed.
  auto faulty =
      TaviscorStore::connect("sqlite:" + db().string(), {.env = &env, .file_faults = &env.file_faults()});
  ASSERT_TRUE(faulty.has_value()) << faulty.error().detail;
  std::vector<RecordActivityAudit> batch = {exchange("B1", 10), exchange("P1", 20), exchange("B2", 30)};
  // Prepared exchanges are written again under the ids they were prepared with.
  prepare_activity_audit(batch[1]);
  // Set after connecting, so that the failure hits the batch and not a write made while the store
  // is being opened.
  env.fail_next(platform::Op::write, EIO, "-wal");
  const auto results = AuditRepo(*faulty).record_activity_audits(batch);
  ASSERT_EQ(results.size(), 3U);
  // The failure is used up by the first attempt, so the second round of writes goes through and
  // the caller sees three plain successes.
  for (const auto& result : results) EXPECT_TRUE(result.has_value());
  EXPECT_EQ(rows("SELECT id FROM audits ORDER BY start_ts"), (std::vector<std::string>{"B1", "P1", "B2"}));
  // Three results here and three trails below, for three audits, show that the failed commit left
  // nothing beside the rows written the second time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_results"), 3);
  EXPECT_EQ(rows("SELECT result_id FROM audits WHERE id = 'P1'"),
            std::vector<std::string>{batch[1].prepared->result_id});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_trails"), 3);
}

}  // namespace
}  // namespace taviscor::store
