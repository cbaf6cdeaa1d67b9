#include <gtest/gtest.h>

#include "live_fixture.hpp"
#include "taviscor/common/canonical_json.hpp"

namespace taviscor::store {
namespace {

using nlohmann::json;
using testing::LiveStoreTest;
using Rows = std::vector<std::string>;

class LiveIngestTest : public LiveStoreTest {
 protected:
  std::int64_t live_rows() {
    return count("registries WHERE kind IN ('app', 'host') AND key NOT LIKE 'legacy-%'") +
           count("live_monitoring") + count("live_events") + count("signals") +
           count("policy_action_history");
  }
};

TEST_F(LiveIngestTest, EachSignalKindBecomesAFlowAnEventAndASignal) {
  const struct {
    const char* signal;
    json analysis;  // null: none
    const char* event_type;
    const char* phase;
    const char* status;
    const char* detector_gate;
    int triggered;
    const char* score;
  } cases[] = {
      {"insufficient_host_signal", nullptr, "detection", "detecting", "running", "ai_gate|early", 1, "NULL"},
      {"host_signal", {{"score", 0.49}}, "detection", "detecting", "running", "ai_gate|early", 1, "0.49"},
      {"host_signal", {{"score", 0.5}}, "detection", "detecting", "flagged", "ai_gate|early", 1, "0.5"},
      {"auxiliary_ai_signal", nullptr, "extraction", "detecting", "flagged", "ai_gate|early", 1, "NULL"},
      {"insufficient_data_extraction_signal", nullptr, "extraction", "detecting", "flagged", "intent|mid", 1,
       "NULL"},
      {"mcp_extraction_signal", {{"score", 1}}, "mcp", "analyzing", "flagged", "intent|late", 1, "1.0"},
      {"full_extraction_signal",
       {{"has_tool_call", true}},
       "tool",
       "analyzing",
       "flagged",
       "intent|late",
       1,
       "NULL"},
      {"policy_action_signal", nullptr, "policy", "done", "flagged", "ai_gate|early", 1, "NULL"},
      {"pipeline_error", {{"score", 0.9}}, "error", "done", "running", "ai_gate|early", 0, "0.9"},
      {"unknown", {{"score", "0.9"}}, "extraction", "done", "running", "ai_gate|early", 0, "NULL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signal << " " << c.analysis.dump());
    const std::string id = "e" + std::to_string(++n);
    const std::string flow = "flow-" + std::to_string(n);
    json data = message();
    if (!c.analysis.is_null()) data["analysis"] = c.analysis;
    ASSERT_TRUE(ingest(event(id, flow, c.signal, 1000 + n, data)));

    EXPECT_EQ(
        rows("SELECT phase, status, current_signal, highest_risk_score, updated_at FROM live_monitoring "
             "WHERE external_flow_id = '" +
             flow + "'"),
        Rows{std::string(c.phase) + "|" + c.status + "|" + c.signal + "|" + c.score + "|" +
             std::to_string(1000 + n)});
    EXPECT_EQ(rows("SELECT e.event_type, e.signal_type, e.data_json = '" + data.dump() +
                   "' FROM live_events AS e JOIN live_monitoring AS lm ON lm.id = e.live_id "
                   "WHERE e.id = '" +
                   id + "' AND lm.external_flow_id = '" + flow + "'"),
              Rows{std::string(c.event_type) + "|" + c.signal + "|1"});
    const json meta = {{"analysis", c.analysis}, {"signal_type", c.signal}};
    EXPECT_EQ(rows("SELECT s.detector, s.gate, s.triggered, s.score, s.created_at, s.audit_id, s.meta_json "
                   "FROM signals AS s JOIN live_monitoring AS lm ON lm.id = s.live_id "
                   "WHERE lm.external_flow_id = '" +
                   flow + "'"),
              Rows{std::string(c.detector_gate) + "|" + std::to_string(c.triggered) + "|" + c.score + "|" +
                   std::to_string(1000 + n) + "|NULL|" + common::canonical_json_string(meta)});
  }
  EXPECT_EQ(count("live_monitoring"), n);
  EXPECT_EQ(count("policy_action_history"), 0);  // the policy action above had no "policy" object
}

TEST_F(LiveIngestTest, HostAndAppAreResolvedFromTheirCandidatesInOrder) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    const char* data;
    std::optional<std::string> app_name;
    const char* host;  // nullptr: skipped
    const char* app;
  } cases[] = {
      {"context host first",
       R"({"context":{"host":" ctx.example "},"destination_host":"d","host":"h","app_name":"A"})", none,
       "ctx.example", "A"},
      {"blank context host falls through",
       R"({"context":{"host":"  "},"destination_host":"d","app_name":"A"})", none, "d", "A"},
      {"data host last", R"({"context":{"host":7},"host":"h","app_name":"A"})", none, "h", "A"},
      {"app from context app_id", R"({"host":"h","context":{"app_id":"Ctx App"},"source_application":"S"})",
       none, "h", "Ctx App"},
      {"app from source_application", R"({"host":"h","source_application":" Src "})", none, "h", "Src"},
      {"the parameter wins", R"({"host":"h","app_name":"A","context":{"app_id":"C"}})", " Param ", "h",
       "Param"},
      {"a blank parameter falls through", R"({"host":"h","app_name":"A"})", "  ", "h", "A"},
      {"no host", R"({"app_name":"A","context":{"path":"/x"}})", none, nullptr, nullptr},
      {"no app", R"({"host":"h","app_name":"  "})", none, nullptr, nullptr},
      {"not JSON", R"({"host":"h","app_name":"A")", none, nullptr, nullptr},
      {"a JSON array", R"([{"host":"h","app_name":"A"}])", none, nullptr, nullptr},
      {"invalid UTF-8", "{\"host\":\"h\xff\",\"app_name\":\"A\"}", none, nullptr, nullptr},
      {"a repeated key elsewhere", R"({"host":"h.example","app_name":"A","note":1,"note":2})", none,
       "h.example", "A"},
      {"a repeated host keeps the last", R"({"host":"first","app_name":"A","host":" last "})", none, "last",
       "A"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flow = "f" + std::to_string(++n);
    MonitoringEntry entry = event("e" + std::to_string(n), flow, "host_signal", 5, json::object());
    entry.data_json = c.data;
    entry.app_name = c.app_name;
    const auto before = live_rows();
    ASSERT_EQ(ingest(entry), c.host != nullptr);
    if (c.host == nullptr) {
      EXPECT_EQ(live_rows(), before);
      continue;
    }
    EXPECT_EQ(
        rows("SELECT a.key, a.display_name, a.kind, h.key, h.display_name, h.kind FROM live_monitoring AS lm "
             "JOIN registries AS a ON a.id = lm.app_id JOIN registries AS h ON h.id = lm.host_id "
             "WHERE lm.external_flow_id = '" +
             flow + "'"),
        Rows{std::string(c.app) + "|" + c.app + "|app|" + c.host + "|NULL|host"});
  }
}

TEST_F(LiveIngestTest, ASkipIsOneLineOnStandardErrorWithThePeersTextEscaped) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ingest(event("e1", "f\n[LiveRepo] forged\x1b[2J", "host_signal", 1, json::object())));
  EXPECT_FALSE(ingest(event("e2", "plain", "host_signal", 1, json{{"host", "h"}})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[LiveRepo] Skipping live ingest without resolved host for flow_id=f\\x0a[LiveRepo] "
            "forged\\x1b[2J\n"
            "[LiveRepo] Skipping live ingest without resolved app for flow_id=plain\n");
}

TEST_F(LiveIngestTest, NestingTooDeepForTheWriterIsSkippedLikeAnyText) {
  // Far deeper than any recursive walk of the value could survive.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  MonitoringEntry entry = event("e1", "f1", "host_signal", 5, json::object());
  entry.data_json = R"({"host":"h","app_name":"A","analysis":)" + deep + "}";
  EXPECT_FALSE(ingest(entry));
  EXPECT_EQ(live_rows(), 0);

  // Deep but within the limit: stored whole, as given.
  const std::string nested = std::string(1000, '[') + std::string(1000, ']');
  entry.data_json = R"({"host":"h","app_name":"A","analysis":)" + nested + "}";
  EXPECT_TRUE(ingest(entry));
  EXPECT_EQ(rows("SELECT length(data_json) FROM live_events"), Rows{std::to_string(entry.data_json.size())});
}

// The proxy's messages are read keeping the last of repeated keys, on the
// way in and on the way out; the text is stored as received.
TEST_F(LiveIngestTest, ARepeatedKeyKeepsItsLastValueInTheRowsAndTheLogs) {
  MonitoringEntry entry = event("e1", "f1", "host_signal", 5, json::object());
  entry.data_json =
      R"({"host":"h.example","app_name":"A","analysis":{"score":0.1,"score":0.9},"note":1,"note":2})";
  ASSERT_TRUE(ingest(entry));
  EXPECT_EQ(rows("SELECT highest_risk_score FROM live_monitoring"), Rows{"0.9"});
  EXPECT_EQ(rows("SELECT data_json FROM live_events"), Rows{entry.data_json});
  auto logs = repo().flow_logs("f1");
  ASSERT_TRUE(logs.has_value()) << logs.error().detail;
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0]["note"], 2);
  EXPECT_EQ((*logs)[0]["analysis"]["score"], 0.9);
}

TEST_F(LiveIngestTest, ASecondMessageUpdatesTheFlowAndKeepsTheStrongerSignal) {
  json first =
      message({{"chat_id", "chat-1"}, {"context", {{"path", "/v1/chat"}}}, {"analysis", {{"score", 0.8}}}});
  ASSERT_TRUE(ingest(event("e1", "flow", "full_extraction_signal", 100, first)));
  // Blank chat ids everywhere, no path, no score, and an older time.
  json second = message({{"chat_id", "  "}, {"context", {{"chat_id", ""}}}});
  MonitoringEntry entry = event("e2", "flow", "host_signal", 90, second);
  entry.chat_id = " ";
  ASSERT_TRUE(ingest(entry));

  EXPECT_EQ(rows("SELECT chat_id, path, phase, status, current_signal, highest_risk_score, updated_at "
                 "FROM live_monitoring"),
            Rows{"chat-1|/v1/chat|detecting|running|full_extraction_signal|0.8|90"});
  EXPECT_EQ(count("live_events"), 2);
  EXPECT_EQ(count("signals"), 2);

  // An equal level replaces the current signal; a higher score raises the highest.
  json third = message({{"analysis", {{"score", 0.95}}}, {"context", {{"path", ""}}}});
  ASSERT_TRUE(ingest(event("e3", "flow", "mcp_extraction_signal", 110, third)));
  EXPECT_EQ(rows("SELECT path, status, current_signal, highest_risk_score FROM live_monitoring"),
            Rows{"|flagged|mcp_extraction_signal|0.95"});
}

TEST_F(LiveIngestTest, AChatIdBlankInEveryCandidateStaysNull) {
  MonitoringEntry entry = event("e1", "flow", "host_signal", 1, message({{"chat_id", " \t"}}));
  entry.chat_id = "";
  ASSERT_TRUE(ingest(entry));
  EXPECT_EQ(rows("SELECT chat_id IS NULL, path IS NULL, trail_id IS NULL FROM live_monitoring"),
            Rows{"1|1|1"});

  ASSERT_TRUE(ingest(event("e2", "flow2", "host_signal", 1, message({{"context", {{"chat_id", " c2 "}}}}))));
  EXPECT_EQ(rows("SELECT chat_id FROM live_monitoring WHERE external_flow_id = 'flow2'"), Rows{"c2"});
}

TEST_F(LiveIngestTest, TheSameEventIdOrLegacyRowIsStoredOnce) {
  ASSERT_TRUE(ingest(event("e1", "flow", "host_signal", 1, message())));
  const Rows before = rows("SELECT id, kind, updated_at FROM registries ORDER BY key");
  EXPECT_FALSE(
      ingest(event("e1", "other-flow", "full_extraction_signal", 500, message({{"app_name", "New"}}))));
  EXPECT_EQ(rows("SELECT id, kind, updated_at FROM registries ORDER BY key"), before);
  EXPECT_EQ(count("live_monitoring"), 1);
  EXPECT_EQ(count("live_events"), 1);

  MonitoringEntry legacy = event("x1", "flow", "host_signal", 2, message());
  legacy.legacy_row_id = 7;
  ASSERT_TRUE(ingest(legacy));
  legacy.id = "x2";
  EXPECT_FALSE(ingest(legacy));
  EXPECT_EQ(count("live_events"), 2);
  EXPECT_EQ(count("signals"), 2);
}

TEST_F(LiveIngestTest, AnAppAndAHostWithOneKeyShareOneItemOfKindHost) {
  ASSERT_TRUE(ingest(event("e1", "flow", "host_signal", 1,
                           message({{"app_name", "same"}, {"context", {{"host", "same"}}}}))));
  EXPECT_EQ(rows("SELECT kind, display_name FROM registries WHERE key = 'same'"), Rows{"host|same"});
  EXPECT_EQ(rows("SELECT app_id = host_id FROM live_monitoring"), Rows{"1"});
  auto logs = repo().flow_logs("flow");
  ASSERT_TRUE(logs.has_value());
  EXPECT_TRUE(logs->empty());  // the logs need an item of kind "app"
}

TEST_F(LiveIngestTest, APolicyActionWithACompletePolicyIsRecorded) {
  const json policy = {{"decision", "block"},
                       {"item_type", "host"},
                       {"identifier", "api.example"},
                       {"snapshot",
                        {{"request_kind", "plain_network_request"},
                         {"app", "App"},
                         {"host", 5},
                         {"effect", "deny"},
                         {"match_json", {{"z", 1}, {"a", {1.5, "x"}}}},
                         {"policy_created_at", 1700000000000}}}};
  json data = message({{"policy", policy}});
  data["context"]["b"] = true;
  ASSERT_TRUE(ingest(event("p1", "flow", "policy_action_signal", 77, data)));
  EXPECT_EQ(
      rows("SELECT id, flow_id, decision, item_type, identifier, request_kind, app_key, host_key, effect, "
           "match_json, policy_created_at, context_json, created_at FROM policy_action_history"),
      Rows{"p1|flow|block|host|api.example|plain_network_request|App|NULL|deny|{\"a\":[1.5,\"x\"],\"z\":1}|"
           "1700000000000|{\"b\":true,\"host\":\"api.example\"}|77"});

  // Without a snapshot, or with a created time that is no integer of 64 bits.
  const struct {
    const char* name;
    json policy;
    const char* expected;  // nullptr: no history row
  } cases[] = {
      {"no snapshot",
       {{"decision", "allow"}, {"item_type", "app"}, {"identifier", "A"}},
       "allow|NULL|NULL|null|NULL"},
      {"fractional time",
       {{"decision", "allow"},
        {"item_type", "app"},
        {"identifier", "A"},
        {"snapshot", {{"policy_created_at", 5.0}, {"request_kind", 3}}}},
       "allow|NULL|NULL|null|NULL"},
      {"time past 64 bits",
       {{"decision", "allow"},
        {"item_type", "app"},
        {"identifier", "A"},
        {"snapshot", {{"policy_created_at", 18446744073709551615ull}, {"match_json", nullptr}}}},
       "allow|NULL|NULL|null|NULL"},
      {"negative time",
       {{"decision", "allow"},
        {"item_type", "app"},
        {"identifier", "A"},
        {"snapshot", {{"policy_created_at", -3}}}},
       "allow|NULL|NULL|null|-3"},
      {"empty identifier", {{"decision", "allow"}, {"item_type", "app"}, {"identifier", ""}}, nullptr},
      {"decision not a text", {{"decision", true}, {"item_type", "app"}, {"identifier", "A"}}, nullptr},
      {"policy not an object", json::array({"allow"}), nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "q" + std::to_string(++n);
    ASSERT_TRUE(ingest(event(id, "flow", "policy_action_signal", 80, message({{"policy", c.policy}}))));
    EXPECT_EQ(rows("SELECT decision, request_kind, app_key, match_json, policy_created_at "
                   "FROM policy_action_history WHERE id = '" +
                   id + "'"),
              c.expected ? Rows{c.expected} : Rows{});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM live_events WHERE id = '" + id + "'"), Rows{"1"});
  }
  EXPECT_EQ(count("signals"), 1 + n);

  // A policy object on another signal records nothing.
  ASSERT_TRUE(ingest(event("h1", "flow", "host_signal", 90, message({{"policy", policy}}))));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM policy_action_history WHERE id = 'h1'"), Rows{"0"});
}

TEST_F(LiveIngestTest, AFailingWriteLeavesNothingOfTheEvent) {
  run("CREATE TRIGGER refuse_signal BEFORE INSERT ON signals BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto stored = repo().ingest_monitoring_entry(
      event("e1", "flow", "policy_action_signal", 1,
            message({{"policy", {{"decision", "block"}, {"item_type", "app"}, {"identifier", "App"}}}})));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "database operation failed");
  EXPECT_EQ(live_rows(), 0);

  run("DROP TRIGGER refuse_signal");
  EXPECT_TRUE(ingest(event("e1", "flow", "host_signal", 1, message())));
}

TEST_F(LiveIngestTest, UpsertRegistryKeepsWhatANewWriteLeavesOut) {
  const LiveRepo live = repo();
  auto first = live.upsert_registry("app", "k", std::string("Name"), std::string(R"({"m":1})"), 10);
  ASSERT_TRUE(first.has_value());
  run("UPDATE registries SET vendor = 'V', description = 'D' WHERE key = 'k'");
  auto second = live.upsert_registry("host", "k", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->kind, "host");
  EXPECT_EQ(second->display_name, "Name");
  EXPECT_EQ(second->metadata_json, R"({"m":1})");
  EXPECT_EQ(second->vendor, "V");
  EXPECT_EQ(second->description, "D");
  EXPECT_EQ(second->created_at, 10);
  EXPECT_EQ(second->updated_at, 20);
  auto third = live.upsert_registry("app", "k", std::string("Other"), std::string("{}"), 5);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->display_name, "Other");
  EXPECT_EQ(third->metadata_json, "{}");
  EXPECT_EQ(third->updated_at, 5);
}

TEST_F(LiveIngestTest, ASignalOfAKnownLegacyRowIsUpdatedInPlace) {
  ASSERT_TRUE(ingest(event("e1", "flow", "host_signal", 1, message())));
  const std::string live_id = rows("SELECT id FROM live_monitoring").at(0);
  const LiveRepo live = repo();
  auto first = live.upsert_signal(live_id, 9, "host_signal", std::nullopt, 5, json::object());
  ASSERT_TRUE(first.has_value());
  auto second =
      live.upsert_signal(live_id, 9, "full_extraction_signal", 0.7, 6, json::parse(R"({"analysis":[1]})"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->detector, "intent");
  EXPECT_EQ(second->gate, "late");
  EXPECT_EQ(second->score, 0.7);
  EXPECT_EQ(second->created_at, 6);
  EXPECT_EQ(second->meta_json, R"({"analysis":[1],"signal_type":"full_extraction_signal"})");
  EXPECT_EQ(count("signals"), 2);

  // Without a legacy row id: the flow's newest signal.
  auto plain = live.upsert_signal(live_id, std::nullopt, "pipeline_error", std::nullopt, 100, json::array());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->triggered, 0);
  EXPECT_EQ(plain->created_at, 100);
  EXPECT_EQ(plain->meta_json, R"({"analysis":null,"signal_type":"pipeline_error"})");
}

// "stored", "not stored" or the error's text, per entry of a batch.
std::vector<std::string> outcomes(const std::vector<Result<bool>>& results) {
  std::vector<std::string> out;
  for (const auto& result : results) {
    out.push_back(result ? (*result ? "stored" : "not stored") : std::string(result.error().message()));
  }
  return out;
}

TEST_F(LiveIngestTest, ABatchStoresEachEntryUnderItsOwnSavepoint) {
  // Expired live data is pruned before the batch; the entry whose signal
  // insert fails leaves nothing of itself, the others of the batch stay, and
  // a known id is "not stored".
  ASSERT_TRUE(ingest(event("old", "old-flow", "host_signal", 10, message())));
  // The signal is the event's last write: its flow and event go back too.
  run("CREATE TRIGGER refuse_signal BEFORE INSERT ON signals "
      "WHEN EXISTS (SELECT 1 FROM live_events WHERE id = 'b') BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<MonitoringEntry> batch = {
      event("a", "f1", "host_signal", 1000, message()),
      event("b", "f2", "pipeline_error", 1001, message()),
      event("c", "f3", "full_extraction_signal", 1002, message()),
      event("a", "f1", "host_signal", 1003, message()),
  };
  EXPECT_EQ(outcomes(repo().ingest_monitoring_batch(batch, 500)),
            (Rows{"stored", "database operation failed", "stored", "not stored"}));
  EXPECT_EQ(rows("SELECT id FROM live_events ORDER BY id"), (Rows{"a", "c"}));
  EXPECT_EQ(rows("SELECT external_flow_id FROM live_monitoring ORDER BY 1"), (Rows{"f1", "f3"}));
  EXPECT_EQ(count("signals"), 2);
}

TEST_F(LiveIngestTest, ABatchWhosePruneFailsSkipsOnlyTheEntriesMetWhileItFails) {
  // The prune's live_events statement fails once: the first entry is not
  // stored and gets the error, the prune is tried again and the rest go in.
  run("CREATE TABLE prune_failures (n INTEGER)");
  run("INSERT INTO prune_failures VALUES (1)");
  run("CREATE TRIGGER refuse_prune BEFORE DELETE ON live_events WHEN (SELECT n FROM prune_failures) > 0 "
      "BEGIN UPDATE prune_failures SET n = n - 1; SELECT RAISE(FAIL, 'refused'); END");
  ASSERT_TRUE(ingest(event("old", "old-flow", "host_signal", 10, message())));
  const std::vector<MonitoringEntry> batch = {event("a", "f1", "host_signal", 1000, message()),
                                              event("b", "f2", "host_signal", 1001, message())};
  EXPECT_EQ(outcomes(repo().ingest_monitoring_batch(batch, 500)),
            (Rows{"database operation failed", "stored"}));
  EXPECT_EQ(rows("SELECT id FROM live_events ORDER BY id"), (Rows{"b"}));
}

TEST_F(LiveIngestTest, ABatchThatCannotCommitIsWrittenAgainEntryByEntry) {
  // A deferred foreign-key violation shows only at the commit: the whole
  // batch fails there, and written again one entry at a time only the
  // poisoned entry is lost; the others are stored, in order.
  run("CREATE TABLE commit_guard (id TEXT REFERENCES registries (id) DEFERRABLE INITIALLY DEFERRED)");
  run("CREATE TRIGGER guard_commit AFTER INSERT ON live_events WHEN NEW.id = 'poison' "
      "BEGIN INSERT INTO commit_guard VALUES ('no-such-item'); END");
  ASSERT_TRUE(ingest(event("old", "old-flow", "host_signal", 10, message())));
  const std::vector<MonitoringEntry> batch = {
      event("a", "f1", "host_signal", 1000, message()), event("poison", "f2", "host_signal", 1001, message()),
      event("c", "f3", "host_signal", 1002, message()), event("a", "f1", "host_signal", 1003, message())};
  EXPECT_EQ(outcomes(repo().ingest_monitoring_batch(batch, 500)),
            (Rows{"stored", "database operation failed", "stored", "not stored"}));
  // The expired entry was pruned on the way too.
  EXPECT_EQ(rows("SELECT id FROM live_events ORDER BY id"), (Rows{"a", "c"}));
  EXPECT_EQ(rows("SELECT external_flow_id FROM live_monitoring ORDER BY 1"), (Rows{"f1", "f3"}));
  EXPECT_EQ(count("commit_guard"), 0);
  EXPECT_TRUE(repo().ingest_monitoring_batch({}, 0).empty());
}

}  // namespace
}  // namespace taviscor::store
