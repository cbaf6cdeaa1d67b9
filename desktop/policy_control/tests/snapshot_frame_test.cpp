#include "taviscor/desktop/policy_control/snapshot_frame.hpp"

#include <fstream>
#include <sstream>

#include "policy_store_fixture.hpp"
#include "taviscor/common/encoding.hpp"
#include "taviscor/protocol/message_value.hpp"

namespace taviscor::desktop::policy_control {
namespace {

std::string hex(std::string_view bytes) { return common::hex_encode(bytes); }

std::string golden_hex() {
  std::ifstream in(std::string(TAVISCOR_SOURCE_DIR) +
                   "/desktop/policy_control/tests/golden/snapshot_frame.hex");
  std::string text;
  std::getline(in, text);
  return text;
}

class SnapshotFrameTest : public testing::PolicyStoreFixture {
 protected:
  std::string build() {
    auto frame = build_policy_engine_snapshot_frame(store_);
    EXPECT_TRUE(frame.has_value()) << frame.error();
    if (!frame || !*frame) return {};
    return **frame;
  }

  // The fixed policy of golden/make_snapshot_frame_golden.py: two sets, a
  // registry rule and a request-kind rule per store form, identities that
  // normalise, and a disabled set whose rule must not appear.
  void lay_out_golden_policy() {
    registry("R1", "host", "example.com");
    registry("R2", "native_tool", "shell.exec");
    policy_set("SET-ON", 3, true);
    policy_set("SET-OFF", 9, false);
    rule("01HZZZZZZZZZZZZZZZZZZZZZZA", "SET-ON", 5, "block", R"({"registry_key":"example.com"})",
         1700000000000);
    rule("01HZZZZZZZZZZZZZZZZZZZZZZB", "SET-ON", 1, "allow",
         R"({"app":"com.apple.Safari","host":"*.example.org","request_kind":"plain_network_request"})", 200);
    rule("01HZZZZZZZZZZZZZZZZZZZZZZC", "01default000000000000000000", 0, "allow",
         R"({"mcp_server":"GitHub","mcp_tool":"Create_Issue","request_kind":"mcp_tools_call"})", 5);
    rule("01HZZZZZZZZZZZZZZZZZZZZZZD", "SET-ON", 10, "block", R"({"registry_key":"shell.exec"})",
         1700000000001);
    rule("01HZZZZZZZZZZZZZZZZZZZZZZE", "SET-OFF", 0, "block", R"({"registry_key":"example.com"})", 7);
    sql("UPDATE policy_defaults SET effect = 'default_block' WHERE request_kind = 'mcp_tools_call'");
  }
};

TEST_F(SnapshotFrameTest, GoldenFrameByteForByte) {
  lay_out_golden_policy();
  const std::string payload = build();
  EXPECT_EQ(hex(payload), golden_hex());
  // Two builds from the same data give the same bytes.
  EXPECT_EQ(build(), payload);
}

TEST_F(SnapshotFrameTest, WithoutRulesTheFrameIs1199BytesWithItsFixedEnds) {
  const std::string payload = build();
  ASSERT_EQ(payload.size(), 1199u);
  EXPECT_EQ(hex(payload.substr(0, 32)), hex("\x82\xa8snapshot\x85\xb3"
                                            "allowed_match_forms\x95"));
  EXPECT_EQ(hex(payload.substr(payload.size() - 28)), hex("\xa4type\xb6policy_engine_snapshot"));
  auto value = protocol::decode_message_value(payload);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["snapshot"]["rules"], nlohmann::json::array());
  EXPECT_EQ((*value)["snapshot"]["schema_version"], 1);
}

TEST_F(SnapshotFrameTest, RuleMapsCarryEveryMatchKeyAndTheCreationTimeAsUnsigned64) {
  registry("R1", "host", "example.com");
  rule("01RULE", "01default000000000000000000", 0, "block", R"({"registry_key":"example.com"})",
       1700000000000);
  const std::string payload = build();
  // created_at 1700000000000 is written with the uint64 marker.
  EXPECT_NE(hex(payload).find(hex("\xaa"
                                  "created_at\xcf\x00\x00\x01\x8b\xcf\xe5\x68\x00")),
            std::string::npos);
  auto value = protocol::decode_message_value(payload);
  ASSERT_TRUE(value.has_value());
  const auto& matches = (*value)["snapshot"]["rules"][0]["matches"];
  EXPECT_EQ(matches, (nlohmann::json{{"app", nullptr},
                                     {"host", "example.com"},
                                     {"mcp_server", nullptr},
                                     {"mcp_tool", nullptr},
                                     {"native_tool", nullptr}}));
}

TEST_F(SnapshotFrameTest, NoStoreGivesNothingAndAnUnbuildablePolicyTheStoreText) {
  auto without_store = build_policy_engine_snapshot_frame(std::nullopt);
  ASSERT_TRUE(without_store.has_value());
  EXPECT_FALSE(without_store->has_value());

  sql("DELETE FROM policy_defaults WHERE request_kind = 'mcp_initialize'");
  auto missing_default = build_policy_engine_snapshot_frame(store_);
  ASSERT_FALSE(missing_default.has_value());
  EXPECT_EQ(missing_default.error(), "policy engine snapshot build failed");
}

TEST_F(SnapshotFrameTest, EnablingASetBringsItsRuleInAtItsPriority) {
  lay_out_golden_policy();
  sql("UPDATE policy_sets SET enabled = 1 WHERE id = 'SET-OFF'");
  auto value = protocol::decode_message_value(build());
  ASSERT_TRUE(value.has_value());
  const auto& rules = (*value)["snapshot"]["rules"];
  ASSERT_EQ(rules.size(), 5u);
  // SET-OFF has the highest priority: its rule leads the plain requests.
  EXPECT_EQ(rules[0]["id"], "01HZZZZZZZZZZZZZZZZZZZZZZE");
  EXPECT_EQ(rules[4]["id"], "01HZZZZZZZZZZZZZZZZZZZZZZD");
}

}  // namespace
}  // namespace taviscor::desktop::policy_control
