/*
 * Checks the repository's reads and deletes over the live tables: pruning, clearing, conversation
 * rows, statistics, the logs of one flow and the paged monitoring logs. Events go in through
 * ingest, apart from those with broken JSON, which SQL writes past it. An event's name is both its
 * id and the member "n" of its message, so many tests compare whole results as short lists of
 * names. Times are small made-up numbers that sit on or beside the limit under test.
 */
#include <gtest/gtest.h>

#include "live_fixture.hpp"

namespace taviscor::store {
namespace {

using nlohmann::json;
using testing::LiveStoreTest;
using Names = std::vector<std::string>;
using Rows = std::vector<std::string>;

class LiveQueriesTest : public LiveStoreTest {
 protected:
  // An event named `name` (its "n" member, also its id) of flow `flow`.
  void add(const std::string& name, const std::string& flow, const std::string& signal,
           std::int64_t timestamp, std::optional<double> latency = std::nullopt) {
    MonitoringEntry entry = event(name, flow, signal, timestamp, message({{"n", name}}));
    entry.latency_ms = latency;
    entry.chat_id = "chat-" + flow;
    // A failed ASSERT leaves this helper only; the test that called it goes on.
    ASSERT_TRUE(ingest(entry));
  }

  // A stored event whose data is not JSON.
  void add_broken(const std::string& id, const std::string& flow, std::int64_t timestamp) {
    // The live_id comes from the flow's own row, so the flow needs an ingested event first. For an
    // unknown flow the SELECT is empty and nothing is inserted.
    run("INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json) "
        "SELECT '" +
        id + "', id, 'extraction', 'full_extraction_signal', " + std::to_string(timestamp) +
        ", 'not json' FROM live_monitoring WHERE external_flow_id = '" + flow + "'");
  }

  // A failed result is recorded as a test failure before the empty list is returned, so a test
  // that expects no names still fails. An entry without "n" shows as "?".
  static Names names(const Result<std::vector<json>>& values) {
    Names out;
    if (!values) {
      ADD_FAILURE() << values.error().detail;
      return out;
    }
    for (const auto& value : *values) out.push_back(value.value("n", "?"));
    return out;
  }

  // The rank comes first here, while monitoring_logs takes `since` first; both are integers, so a
  // swap would compile. The last argument picks the form: false for single events, true for the
  // best of each flow.
  Names plain(int min_rank, std::int64_t since = 0, std::int64_t limit = 100, std::int64_t offset = 0) {
    return names(repo().monitoring_logs(since, min_rank, limit, offset, false));
  }
  Names latest(int min_rank, std::int64_t since = 0, std::int64_t limit = 100, std::int64_t offset = 0) {
    return names(repo().monitoring_logs(since, min_rank, limit, offset, true));
  }
};

TEST_F(LiveQueriesTest, PruneKeepsWhatIsExactlyAtTheCutOff) {
  constexpr std::int64_t kNow = 10'000'000;
  constexpr std::int64_t kCutoff = kNow - 300'000;
  add("k-old", "kept", "host_signal", kCutoff - 1);
  add("k-new", "kept", "host_signal", kCutoff + 1);  // updated 299,999 ms ago
  add("edge", "edge", "host_signal", kCutoff);
  add("gone", "gone", "policy_action_signal", kCutoff - 1);
  // The event ingested last sets the flow's time 10 ms before the cut-off, so the flow goes, and
  // s-new goes with it although its own time is 5 ms past the cut-off.
  add("s-new", "stale", "host_signal", kCutoff + 5);
  add("s-old", "stale", "host_signal", kCutoff - 10);  // moves the flow's time back
  run("INSERT INTO policy_action_history (id, flow_id, decision, item_type, identifier, created_at) "
      "VALUES ('h', 'gone', 'block', 'app', 'App', 0)");
  // Signals of no flow go by their own time.
  run("INSERT INTO signals (id, detector, gate, triggered, created_at) VALUES ('no-flow-old', 'd', 'g', 0, " +
      std::to_string(kCutoff - 1) + "), ('no-flow-new', 'd', 'g', 0, " + std::to_string(kCutoff + 2) + ")");

  ASSERT_TRUE(repo().prune_expired(kCutoff).has_value());
  EXPECT_EQ(rows("SELECT external_flow_id FROM live_monitoring ORDER BY 1"), (Rows{"edge", "kept"}));
  // k-old is pruned by its own time although its flow stays.
  EXPECT_EQ(rows("SELECT id FROM live_events ORDER BY 1"), (Rows{"edge", "k-new"}));
  // The differences belong to edge (0), k-new (1) and no-flow-new (2). A 5 here would be the
  // signal of s-new outliving its flow.
  EXPECT_EQ(rows("SELECT created_at - " + std::to_string(kCutoff) + " FROM signals ORDER BY 1"),
            (Rows{"0", "1", "2"}));
  EXPECT_EQ(rows("SELECT id FROM signals WHERE live_id IS NULL"), Rows{"no-flow-new"});
  EXPECT_EQ(count("registries WHERE kind IN ('app', 'host')"), 2);
  // The row has time 0 and names a pruned flow, yet it stays: pruning leaves this table alone.
  EXPECT_EQ(count("policy_action_history"), 1);
}

TEST_F(LiveQueriesTest, ClearAllEmptiesTheLiveTablesOnly) {
  add("a", "f1", "host_signal", 1);
  add("b", "f2", "policy_action_signal", 2);
  run("INSERT INTO policy_action_history (id, flow_id, decision, item_type, identifier, created_at) "
      "VALUES ('h', 'f2', 'block', 'app', 'App', 0)");
  ASSERT_TRUE(repo().clear_all().has_value());
  EXPECT_EQ(count("signals") + count("live_events") + count("live_monitoring"), 0);
  EXPECT_EQ(count("registries WHERE kind IN ('app', 'host')"), 2);
  EXPECT_EQ(count("policy_action_history"), 1);
}

TEST_F(LiveQueriesTest, ClearingTheMonitoringLogsIsAllOrNothingAndCountsWhatItDeletes) {
  add("a", "f1", "host_signal", 1);
  add("b", "f1", "policy_action_signal", 2);
  add("c", "f2", "host_signal", 3);
  // How many signals an event yields is decided by ingest, so the number is read here rather than
  // written down.
  const auto signals = count("signals");
  // The last table refuses its delete: the earlier deletes are undone too.
  run("CREATE TRIGGER keep_flows BEFORE DELETE ON live_monitoring BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The trigger fires on the third table, when the other two have been emptied, so only one
  // transaction around all three deletes can bring their rows back.
  auto refused = repo().clear_all();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "database operation failed");
  EXPECT_EQ(count("signals"), signals);
  EXPECT_EQ(count("live_events"), 3);
  EXPECT_EQ(count("live_monitoring"), 2);

  run("DROP TRIGGER keep_flows");
  auto cleared = repo().clear_all();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().detail;
  const std::vector<DeletedRows> expected{{"signals", signals}, {"live_events", 3}, {"live_monitoring", 2}};
  EXPECT_EQ(*cleared, expected);
  EXPECT_EQ(count("signals") + count("live_events") + count("live_monitoring"), 0);
  EXPECT_EQ(count("registries WHERE kind IN ('app', 'host')"), 2);
}

TEST_F(LiveQueriesTest, TheConversationRowsAreByChatThenTimeAndNeedAChatId) {
  add("b", "f2", "host_signal", 5);
  add("a", "f1", "host_signal", 9);
  add("c", "f1", "host_signal", 4);
  add("d", "f3", "host_signal", 1);
  run("UPDATE live_monitoring SET chat_id = '' WHERE external_flow_id = 'f3'");
  // This local hides the fixture's rows(), so an SQL check in this test would have to come before
  // it.
  auto rows = repo().conversation_log_rows();
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (const ConversationLogRow& row : *rows) {
    seen.emplace_back(row.chat_id, row.timestamp);
    EXPECT_FALSE(row.app_name.empty());
    EXPECT_FALSE(row.host_url.empty());
  }
  // Chat order wins over time: 9 of chat-f1 comes before 5 of chat-f2. The flow f3 has an empty
  // chat id and is left out.
  const std::vector<std::pair<std::string, std::int64_t>> expected{
      {"chat-f1", 4}, {"chat-f1", 9}, {"chat-f2", 5}};
  EXPECT_EQ(seen, expected);
}

TEST_F(LiveQueriesTest, StatisticsCountWhatIsStrictlyAfterSince) {
  auto empty = repo().monitoring_stats(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->monitored_flows, 0);
  EXPECT_EQ(empty->avg_latency, 0.0);
  EXPECT_EQ(empty->ai_flows_detected, 0);

  add("a1", "a", "full_extraction_signal", 200, 10.0);
  add("a2", "a", "full_extraction_signal", 300, 30.0);    // the same flow counts once
  add("b1", "b", "host_signal", 250);                     // no latency: not in the average
  add("c1", "c", "full_extraction_signal", 100, 1000.0);  // at since: left out
  auto stats = repo().monitoring_stats(100);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->monitored_flows, 2);
  // (10 + 30) / 2 = 20. Counting c1, which lies at exactly 100, would give about 347.
  EXPECT_EQ(stats->avg_latency, 20.0);
  EXPECT_EQ(stats->ai_flows_detected, 1);
}

TEST_F(LiveQueriesTest, FlowLogsAreInTimeOrderAndFilledIn) {
  add("third", "f", "host_signal", 30);
  add("first", "f", "host_signal", 10);
  add("second", "f", "full_extraction_signal", 20);
  add("other", "g", "host_signal", 15);
  add_broken("broken", "f", 15);

  auto logs = repo().flow_logs("f");
  EXPECT_EQ(names(logs), (Names{"first", "second", "third"}));
  ASSERT_TRUE(logs.has_value());
  // Parsed JSON is compared, so member order does not matter. The chat id that add() set on the
  // entry comes back both at the top level and inside context.
  EXPECT_EQ(logs->front(), json::parse(R"({"n":"first","app_name":"App","chat_id":"chat-f",
                                           "context":{"host":"api.example","chat_id":"chat-f"}})"));
  EXPECT_EQ(names(repo().flow_logs("nobody")), Names{});
}

// Four flows whose event names carry their times. F1's best event is also its newest, F2's best is
// older than its newest, F3 has a rank-zero signal alone, and F4 has two events tied in rank and
// time.
class MonitoringLogsTest : public LiveQueriesTest {
 protected:
  void SetUp() override {
    LiveQueriesTest::SetUp();
    add("e10", "F1", "host_signal", 10);
    add("e20", "F1", "full_extraction_signal", 20);
    add("e30", "F1", "full_extraction_signal", 30);
    add("p25", "F2", "policy_action_signal", 25);
    add("p40", "F2", "policy_action_signal", 40);
    add("h45", "F2", "host_signal", 45);
    add("a50", "F3", "auxiliary_ai_signal", 50);
    add("i35", "F4", "insufficient_host_signal", 35);
    add("i35b", "F4", "insufficient_host_signal", 35);  // the same time
  }
};

TEST_F(MonitoringLogsTest, ThePlainFormRanksPolicyActionsAndUnknownSignalsZero) {
  // Newest first; of the two events at 35 the one added later leads. a50, p40 and p25 are gone
  // from rank 1 on.
  EXPECT_EQ(plain(0), (Names{"a50", "h45", "p40", "i35b", "i35", "e30", "p25", "e20", "e10"}));
  EXPECT_EQ(plain(1), (Names{"h45", "i35b", "i35", "e30", "e20", "e10"}));
  EXPECT_EQ(plain(3), (Names{"e30", "e20"}));
  EXPECT_EQ(plain(5), Names{});  // no plain rank exceeds 4
  // `since` is exclusive: p40 lies exactly at 40 and is left out.
  EXPECT_EQ(plain(0, 40), (Names{"a50", "h45"}));
  EXPECT_EQ(plain(0, 0, 2, 1), (Names{"h45", "p40"}));
}

TEST_F(MonitoringLogsTest, TheLatestPerFlowFormGivesEachFlowsNewestBestEvents) {
  // F2 is shown by p40 and not by the newer h45, because a policy action outranks a host signal in
  // this form. F4's tied events both appear, so one flow can fill two places.
  EXPECT_EQ(latest(0), (Names{"a50", "p40", "i35b", "i35", "e30"}));
  EXPECT_EQ(latest(1), (Names{"p40", "i35b", "i35", "e30"}));
  EXPECT_EQ(latest(4), (Names{"p40", "e30"}));
  // Policy actions reach 5 here but rank zero in the plain form: the two forms use different
  // scales, and a min_rank for one does not carry over to the other.
  EXPECT_EQ(latest(5), Names{"p40"});
  EXPECT_EQ(latest(0, 30), (Names{"a50", "p40", "i35b", "i35"}));  // F1 has nothing after 30
  // Paging counts events, not flows: the third and fourth places are both F4's.
  EXPECT_EQ(latest(0, 0, 2, 2), (Names{"i35b", "i35"}));
}

TEST_F(MonitoringLogsTest, RowsThatDoNotParseAreDroppedAfterPaging) {
  add_broken("broken", "F3", 60);
  // The page of three is broken, a50 and h45. Dropping the first leaves two, and p40 does not move
  // up.
  EXPECT_EQ(plain(0, 0, 3), (Names{"a50", "h45"}));
  // e30 also has rank 4 but would be third, beyond the limit of 2.
  EXPECT_EQ(latest(4, 0, 2), Names{"p40"});  // F3's best is now the broken rank-4 event
}

}  // namespace
}  // namespace taviscor::store
