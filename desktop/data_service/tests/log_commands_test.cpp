/*
 * Checks the commands that list monitoring events and sum them up, through the shared fixture's
 * store and clock. Tests plant flows and events whose "n" member serves as a label, call a command
 * and compare the labels in the order listed. The same commands are also given wrong arguments,
 * expired flows and a missing table, to fix the error texts and the removal of old data before
 * reading.
 */
#include "taviscor/desktop/data_service/log_commands.hpp"

#include "data_service_fixture.hpp"

namespace taviscor::desktop::data_service::testing {
namespace {

using Json = nlohmann::ordered_json;

class MonitoringLogTest : public DataServiceTest {
 protected:
  // Events' "n" members, in listing order.
  static std::vector<int> numbers(const CommandAnswer& answer) {
    // An event without "n" shows up as -1 instead of vanishing. A failed answer is recorded as a
    // test failure, so the empty list returned for it cannot pass as an expected empty result.
    std::vector<int> out;
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return out;
    }
    for (const Json& event : *answer) out.push_back(event.value("n", -1));
    return out;
  }
  CommandAnswer logs(nlohmann::json args) {
    return get_monitoring_logs(reads(), call("get_monitoring_logs", args));
  }
};

TEST_F(MonitoringLogTest, StatisticsOfTheLastFiveMinutes) {
  auto empty = get_monitoring_stats(reads());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"ai_flows_detected":0,"avg_latency":"0.0ms","monitored_flows":0})");

  // Of the two fresh flows only fa has a chat and a full_extraction_signal event, and one flow is
  // counted as detected. The average is (10 + 20.25 + 5) / 3 = 11.75, shown with one decimal as
  // 11.8ms; with the 9000 ms of the expired event it would be far above that.
  const std::string a = flow("fa", "chat-a", kNow - 1000);
  const std::string b = flow("fb", std::nullopt, kNow - 2000);
  event("e1", a, "full_extraction_signal", kNow - 1000, "{}", 10.0);
  event("e2", a, "host_signal", kNow - 900, "{}", 20.25);
  event("e3", b, "host_signal", kNow - 2000, "{}", 5.0);
  // Gone before the figures are taken.
  const std::string old = flow("old", "chat-old", kNow - 400'000);
  event("e4", old, "full_extraction_signal", kNow - 400'000, "{}", 9000.0);
  auto stats = get_monitoring_stats(reads());
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ(stats->dump(), R"({"ai_flows_detected":1,"avg_latency":"11.8ms","monitored_flows":2})");
  EXPECT_EQ(count("live_monitoring"), 2);
}

TEST_F(MonitoringLogTest, RecentEventsByLevelPageAndFlow) {
  const std::string a = flow("fa", "chat-a", kNow - 1000);
  const std::string b = flow("fb", "chat-b", kNow - 500);
  event("a1", a, "host_signal", kNow - 3000, R"({"n":1})");
  event("a2", a, "full_extraction_signal", kNow - 2000, R"({"n":2})");
  event("a3", a, "full_extraction_signal", kNow - 1000, R"({"n":3})");
  event("b1", b, "policy_action_signal", kNow - 600, R"({"n":4})");
  event("b2", b, "insufficient_host_signal", kNow - 500, R"({"n":5})");
  // The newest event of all, but its text does not parse: it is missing from the listings and yet
  // is counted when pages are cut.
  event("b3", b, "host_signal", kNow - 400, "not json");

  struct Case {
    nlohmann::json args;
    std::vector<int> expected;
  } cases[] = {
      // Per flow: the newest event of its highest level, newest first.
      {nlohmann::json::object(), {4, 3}},
      {{{"latestPerFlow", false}}, {5, 4, 3, 2, 1}},
      {{{"latestPerFlow", false}, {"minSignal", "full_extraction_signal"}}, {3, 2}},
      // Listed plainly a policy action has level 0.
      {{{"latestPerFlow", false}, {"minSignal", "policy_action_signal"}}, {}},
      {{{"minSignal", "policy_action_signal"}}, {4}},
      {{{"latestPerFlow", false}, {"minSignal", "no such signal"}}, {5, 4, 3, 2, 1}},
      // The event that does not parse still takes its place on a page.
      {{{"latestPerFlow", false}, {"page", 1}, {"pageSize", 2}}, {4, 3}},
      {{{"latestPerFlow", false}, {"pageSize", 0}}, {}},
      {{{"latestPerFlow", false}, {"page", INT64_MAX}, {"pageSize", 10}}, {}},
      {{{"latestPerFlow", nullptr}, {"minSignal", nullptr}, {"page", nullptr}}, {4, 3}},
  };
  // With pages of two, page 0 holds b3 and b2 and page 1 holds b1 and a3, hence {4, 3}. Pages
  // count from zero, a size of 0 gives nothing, and INT64_MAX as the page gives an empty list
  // although page times size does not fit in 64 bits. An unknown minSignal filters nothing, and
  // null stands for an absent argument.
  for (const Case& c : cases) EXPECT_EQ(numbers(logs(c.args)), c.expected) << c.args;

  // Two events are on this page, b3 and b2, but only b2 can be read, so the size is one.
  auto listed = logs({{"latestPerFlow", false}, {"pageSize", 2}});
  ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
  EXPECT_EQ((*listed)[0]["chat_id"], "chat-b") << "filled in from the flow";
  EXPECT_EQ((*listed)[0]["app_name"], "chat-app");

  // The log of one flow runs from oldest to newest, the reverse of the listing above. It is asked
  // for by flow_id, and an unknown one gives an empty list and no error.
  EXPECT_EQ(numbers(get_flow_logs(reads(), call("get_flow_logs", {{"flowId", "fb"}}))),
            (std::vector<int>{4, 5}));
  EXPECT_EQ(numbers(get_flow_logs(reads(), call("get_flow_logs", {{"flowId", "unknown"}}))),
            std::vector<int>{});

  // Unlike null, a value of the wrong type is refused and not replaced by the default.
  const std::pair<CommandAnswer, std::string> refused[] = {
      {logs({{"latestPerFlow", "yes"}}),
       "command get_monitoring_logs: argument latestPerFlow must be a boolean"},
      {logs({{"page", -1}}), "command get_monitoring_logs: argument page must be a non-negative integer"},
      {logs({{"minSignal", 4}}), "command get_monitoring_logs: argument minSignal must be a string"},
      {get_flow_logs(reads(), call("get_flow_logs")), "command get_flow_logs is missing its argument flowId"},
  };
  for (const auto& [answer, text] : refused) {
    ASSERT_FALSE(answer.has_value()) << text;
    EXPECT_EQ(answer.error(), text);
  }
}

TEST_F(MonitoringLogTest, TheLiveReadsPruneFirstAndFailWithTheStoreText) {
  // One millisecond beyond the five minutes (300'000 ms) is enough to be removed, and the flow's
  // event goes with it.
  const std::string old = flow("old", "chat-old", kNow - 300'001);
  event("o1", old, "host_signal", kNow - 300'001, R"({"n":1})");
  EXPECT_EQ(numbers(get_flow_logs(reads(), call("get_flow_logs", {{"flowId", "old"}}))), std::vector<int>{});
  EXPECT_EQ(count("live_events"), 0);

  // With foreign keys on, SQLite deletes a table's rows before dropping it and checks the
  // references, so they are switched off first.
  sql("PRAGMA foreign_keys = OFF; DROP TABLE live_events;");
  for (const CommandAnswer& answer : {get_monitoring_stats(reads()), logs(nlohmann::json::object()),
                                      get_flow_logs(reads(), call("get_flow_logs", {{"flowId", "x"}}))}) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "database operation failed");
  }
}

}  // namespace
}  // namespace taviscor::desktop::data_service::testing
