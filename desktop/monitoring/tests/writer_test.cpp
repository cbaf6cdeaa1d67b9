#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "taviscor/desktop/monitoring/monitoring.hpp"

namespace taviscor::desktop::monitoring {
namespace {

using json = nlohmann::json;

MonitoringEnvelope envelope(json payload) {
  return MonitoringEnvelope{.message_id = "m", .payload = std::move(payload)};
}

TEST(MonitoringWriter, EachPayloadBecomesTheStoresEntryWithItsDefaults) {
  struct Case {
    std::string payload;
    std::string flow_id;
    std::int64_t timestamp;
    std::string signal;
  };
  constexpr std::int64_t now = 1'700'000'000'123;
  const std::vector<Case> cases = {
      {R"({})", "unknown", now, "unknown"},
      {R"({"flow_id":7,"timestamp":"12","current_signal":null})", "unknown", now, "unknown"},
      {R"({"flow_id":"f","timestamp":0.0015,"current_signal":"host_signal"})", "f", 2, "host_signal"},
      {R"({"timestamp":-0.0015})", "unknown", -2, "unknown"},
      {R"({"timestamp":1700000000.5})", "unknown", 1'700'000'000'500, "unknown"},
      {R"({"timestamp":1e300})", "unknown", std::numeric_limits<std::int64_t>::max(), "unknown"},
      {R"({"timestamp":-1e300})", "unknown", std::numeric_limits<std::int64_t>::min(), "unknown"},
  };
  for (const auto& c : cases) {
    const auto entry = monitoring_entry(envelope(json::parse(c.payload)), now);
    EXPECT_EQ(entry.flow_id, c.flow_id) << c.payload;
    EXPECT_EQ(entry.timestamp, c.timestamp) << c.payload;
    EXPECT_EQ(entry.signal_type, c.signal) << c.payload;
    EXPECT_EQ(entry.id, "m");
  }
  const auto full = monitoring_entry(
      envelope(
          json::parse(R"({"z":1,"latency":12.5,"app_name":"App","chat_id":"c","a":{"y":[1,2],"b":"x"}})")),
      now);
  EXPECT_EQ(full.latency_ms, 12.5);
  EXPECT_EQ(full.app_name, "App");
  EXPECT_EQ(full.chat_id, "c");
  EXPECT_EQ(full.data_json,
            R"({"a":{"b":"x","y":[1,2]},"app_name":"App","chat_id":"c","latency":12.5,"z":1})");
  const auto wrong_types =
      monitoring_entry(envelope(json::parse(R"({"latency":"1","app_name":1,"chat_id":[]})")), now);
  EXPECT_EQ(wrong_types.latency_ms, std::nullopt);
  EXPECT_EQ(wrong_types.app_name, std::nullopt);
  EXPECT_EQ(wrong_types.chat_id, std::nullopt);
}

TEST(MonitoringWriter, OnlyAiRequestSignalsGiveATelemetrySample) {
  struct Case {
    std::string payload;
    bool sample;
    bool blocked = false;
    std::optional<double> total, detection, model;
    std::string flow_key;
  };
  const std::vector<Case> cases = {
      {R"({"current_signal":"host_signal"})", false},
      {R"({"current_signal":"policy_action_signal","policy":{"decision":"allow"}})", false},
      {R"({"current_signal":"policy_action_signal","policy":{"decision":"Block"}})", false},
      {R"({"current_signal":"policy_action_signal","policy":{"decision":"block"},"is_blocked":false})", true,
       true},
      {R"({"current_signal":"full_extraction_signal","flow_id":"  f1 \n"})", true, false, {}, {}, {}, "f1"},
      {R"({"current_signal":"mcp_extraction_signal","is_blocked":true,"audit":{"is_blocked":false}})", true,
       true},
      {R"({"current_signal":"auxiliary_ai_signal","is_blocked":false,"audit":{"is_blocked":true}})", true,
       true},
      {R"({"current_signal":"auxiliary_ai_signal","is_blocked":"yes","audit":{"is_blocked":"yes"}})", true,
       false},
      // A zero pipeline total falls back to the top-level latency, passed on
      // even when negative (the statistics ignore it).
      {R"({"current_signal":"full_extraction_signal","latency":-4,"analysis":{"latencies_ms":{"total_pipeline":0}}})",
       true, false, -4.0},
      {R"({"current_signal":"full_extraction_signal","latency":9,"analysis":{"latencies_ms":{"total_pipeline":3.5,"detection":1.5,"model":0}},"model_latency":-1,"model_inference":2,"inference":7})",
       true, false, 3.5, 1.5, 2.0},
      {R"({"current_signal":"full_extraction_signal","inference":7,"analysis":{"latencies_ms":{"detection":0}}})",
       true,
       false,
       {},
       {},
       7.0},
  };
  for (const auto& c : cases) {
    const auto sample = ai_request_sample(json::parse(c.payload));
    ASSERT_EQ(sample.has_value(), c.sample) << c.payload;
    if (!sample) continue;
    EXPECT_EQ(sample->blocked, c.blocked) << c.payload;
    EXPECT_EQ(sample->total_latency_ms, c.total) << c.payload;
    EXPECT_EQ(sample->detection_latency_ms, c.detection) << c.payload;
    EXPECT_EQ(sample->model_latency_ms, c.model) << c.payload;
    EXPECT_EQ(sample->flow_key, c.flow_key) << c.payload;
  }
}

TEST(MonitoringWriter, AFrameIsMessagePackElseJsonAndMustHoldAnObject) {
  const std::string packed = "\x82\xa4type\xa1x\xaamessage_id\xa2m1";
  auto from_packed = decode_monitoring_payload(packed);
  ASSERT_TRUE(from_packed.has_value()) << from_packed.error();
  EXPECT_EQ(from_packed->dump(), R"({"message_id":"m1","type":"x"})");
  // JSON text starts with a small integer when read as MessagePack.
  auto from_text = decode_monitoring_payload(R"({"message_id":"m2","n":1,"n":2})");
  ASSERT_TRUE(from_text.has_value()) << from_text.error();
  EXPECT_EQ(from_text->dump(), R"({"message_id":"m2","n":2})");
  EXPECT_EQ(decode_monitoring_payload("[1,2]").error(), "monitoring payload must be a JSON object");
  EXPECT_EQ(decode_monitoring_payload("\x93\x01\x02\x03").error().find("must be"), std::string::npos);
  EXPECT_FALSE(decode_monitoring_payload("").has_value());
  EXPECT_FALSE(decode_monitoring_payload(std::string(2000, '[') + std::string(2000, ']')).has_value());
  // A byte array inside a map is not accepted, and is no JSON either.
  EXPECT_FALSE(decode_monitoring_payload(std::string("\x81\xa1k\xc4\x01z", 6)).has_value());
}

}  // namespace
}  // namespace taviscor::desktop::monitoring
