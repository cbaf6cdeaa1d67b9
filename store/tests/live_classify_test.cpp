#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "taviscor/store/repos/live.hpp"

namespace taviscor::store {
namespace {

using nlohmann::json;

TEST(SignalTableTest, EveryNameHasItsLevelPhaseDetectorGateAndEventType) {
  const struct {
    const char* name;
    int level;
    const char* phase;
    const char* detector;
    const char* gate;
    const char* event_type;  // without a tool call
    const char* status;      // without a score
  } cases[] = {
      {"insufficient_host_signal", 1, "detecting", "ai_gate", "early", "detection", "running"},
      {"host_signal", 2, "detecting", "ai_gate", "early", "detection", "running"},
      {"auxiliary_ai_signal", 3, "detecting", "ai_gate", "early", "extraction", "flagged"},
      {"insufficient_data_extraction_signal", 3, "detecting", "intent", "mid", "extraction", "flagged"},
      {"mcp_extraction_signal", 4, "analyzing", "intent", "late", "mcp", "flagged"},
      {"full_extraction_signal", 4, "analyzing", "intent", "late", "response", "flagged"},
      {"policy_action_signal", 5, "done", "ai_gate", "early", "policy", "flagged"},
      {"pipeline_error", 0, "done", "ai_gate", "early", "error", "running"},
      // Exact matches only: other case, white space and unknown names take the last row.
      {"Host_Signal", 0, "done", "ai_gate", "early", "extraction", "running"},
      {" host_signal", 0, "done", "ai_gate", "early", "extraction", "running"},
      {"unknown", 0, "done", "ai_gate", "early", "extraction", "running"},
      {"", 0, "done", "ai_gate", "early", "extraction", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignalTraits& traits = signal_traits(c.name);
    EXPECT_EQ(signal_level(c.name), c.level);
    EXPECT_EQ(traits.phase, c.phase);
    EXPECT_EQ(traits.detector, c.detector);
    EXPECT_EQ(traits.gate, c.gate);
    EXPECT_EQ(map_event_type(c.name, json::object()), c.event_type);
    EXPECT_EQ(map_status(c.name, std::nullopt), c.status);
  }
}

TEST(SignalTableTest, MapStatusLetsAScoreOfAtLeastHalfFlagExceptPipelineErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::optional<double> score;
    const char* status;
  } cases[] = {
      {"host_signal", 0.5, "flagged"},
      {"host_signal", 0.49, "running"},
      {"insufficient_host_signal", 1e9, "flagged"},
      {"insufficient_host_signal", nan, "running"},  // NaN is no score
      {"something_else", 0.7, "flagged"},
      {"something_else", -1.0, "running"},
      {"pipeline_error", 0.9, "running"},
      {"full_extraction_signal", 0.0, "flagged"},  // flagged by name, whatever the score
      {"auxiliary_ai_signal", std::nullopt, "flagged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.score.value_or(-99));
    EXPECT_EQ(map_status(c.name, c.score), c.status);
  }
}

TEST(SignalTableTest, MapEventTypeSaysToolOnlyForJsonTrue) {
  const struct {
    const char* data;
    const char* name;
    const char* event_type;
  } cases[] = {
      {R"({"analysis":{"has_tool_call":true}})", "policy_action_signal", "tool"},
      {R"({"analysis":{"has_tool_call":true}})", "pipeline_error", "tool"},
      {R"({"analysis":{"has_tool_call":"true"}})", "policy_action_signal", "policy"},
      {R"({"analysis":{"has_tool_call":1}})", "mcp_extraction_signal", "mcp"},
      {R"({"analysis":{"has_tool_call":false}})", "full_extraction_signal", "response"},
      {R"({"analysis":[{"has_tool_call":true}]})", "host_signal", "detection"},
      {R"({"has_tool_call":true})", "host_signal", "detection"},
      {R"([{"analysis":{"has_tool_call":true}}])", "host_signal", "detection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(map_event_type(c.name, json::parse(c.data)), c.event_type);
  }
}

TEST(SignalTableTest, MonitoringRanksDifferInThePlainQueryOnlyForPolicyActions) {
  const struct {
    const char* name;
    int rank;
    int plain;
  } cases[] = {
      {"insufficient_host_signal", 1, 1},
      {"host_signal", 2, 2},
      {"insufficient_data_extraction_signal", 3, 3},
      {"full_extraction_signal", 4, 4},
      {"mcp_extraction_signal", 4, 4},
      {"policy_action_signal", 5, 0},
      {"auxiliary_ai_signal", 0, 0},  // level 3 in the signal table, unranked here
      {"pipeline_error", 0, 0},
      {"other", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(monitoring_rank(c.name), c.rank);
    EXPECT_EQ(plain_monitoring_rank(c.name), c.plain);
  }
}

TEST(InjectMonitoringMetadataTest, FillsOnlyWhatIsAbsent) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    const char* data;
    std::optional<std::string> chat_id, app_name, host;
    const char* expected;
  } cases[] = {
      {"Unknown chat id is replaced; context made with the chat id only", R"({"chat_id":"Unknown"})", "c1",
       none, none, R"({"chat_id":"c1","context":{"chat_id":"c1"}})"},
      {"not an object", R"([1,"x"])", "c1", "App", "h", R"([1,"x"])"},
      {"context that is a text is left alone", R"({"context":"text"})", "c1", "App", "h",
       R"({"app_name":"App","chat_id":"c1","context":"text"})"},
      {"context null exists but is no object", R"({"context":null})", none, none, "h", R"({"context":null})"},
      {"present members are kept; empty and UNKNOWN are filled",
       R"({"chat_id":"keep","app_name":"","context":{"chat_id":"ctx","host":"UNKNOWN"}})", "c1", "App", "h",
       R"({"app_name":"App","chat_id":"keep","context":{"chat_id":"ctx","host":"h"}})"},
      {"a member of another kind counts as absent", R"({"app_name":7,"context":{"host":5,"chat_id":false}})",
       "c1", "App", "h", R"({"app_name":"App","chat_id":"c1","context":{"chat_id":"c1","host":"h"}})"},
      {"white space counts as present", R"({"chat_id":" ","context":{"chat_id":" "}})", "c1", none, none,
       R"({"chat_id":" ","context":{"chat_id":" "}})"},
      {"nothing given", R"({"a":1})", none, none, none, R"({"a":1})"},
      {"host alone creates the context", R"({"a":1})", none, none, "h", R"({"a":1,"context":{"host":"h"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inject_monitoring_metadata(json::parse(c.data), c.chat_id, c.app_name, c.host),
              json::parse(c.expected));
  }
}

TEST(LegacyMonitoringLogJsonTest, ConvertsAnExportRowOrNothing) {
  const ConversationLogRow row{
      .chat_id = "c1", .timestamp = 42, .data_json = R"({"x":1})", .app_name = "App", .host_url = "h"};
  const auto converted = legacy_monitoring_log_json(row);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->chat_id, "c1");
  EXPECT_EQ(converted->timestamp, 42);
  EXPECT_EQ(converted->value,
            json::parse(R"({"x":1,"chat_id":"c1","app_name":"App","context":{"chat_id":"c1","host":"h"}})"));

  ConversationLogRow broken = row;
  broken.data_json = "{not json";
  EXPECT_FALSE(legacy_monitoring_log_json(broken).has_value());
}

}  // namespace
}  // namespace taviscor::store
