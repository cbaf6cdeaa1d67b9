/*
 * Checks what a compiled snapshot looks like once exported: as structs, as JSON text in declared
 * and in sorted member order, and as the MessagePack bytes of a frame. Each test sends raw rules
 * through compile_snapshot and export_snapshot by way of export_of, and the frame tests then
 * encode the result with frame_payload. The byte helpers build expected fragments by hand, so the
 * encoding is compared with something other than the encoder's own output.
 */
#include "taviscor/policy_engine/exported.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/rules.hpp"
#include "taviscor/policy_engine/snapshot.hpp"

namespace taviscor::policy_engine {
namespace {

using testing::allow_defaults;
using testing::raw_rule;

ExportedSnapshot export_of(std::vector<RawPolicyRule> rules, RawPolicyDefaults defaults = allow_defaults()) {
  auto snapshot = compile_snapshot(std::move(rules), std::move(defaults));
  // The message after << is evaluated only on failure, which matters because error() may be called
  // only when there is no value.
  EXPECT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
  // EXPECT_TRUE does not stop the function, and the fatal ASSERT forms cannot be used where a
  // value is returned, so the missing snapshot needs its own exit.
  if (!snapshot) return {};
  return snapshot->export_snapshot();
}

// The payload of the policy snapshot frame as the sidecar receives it:
// MessagePack with every map's keys in ascending byte order, which a plain
// (sorted) json gives.
std::vector<std::uint8_t> frame_payload(const ExportedSnapshot& exported) {
  const nlohmann::json envelope = {{"type", "policy_engine_snapshot"}, {"snapshot", exported}};
  return nlohmann::json::to_msgpack(envelope);
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::vector<std::uint8_t> msgpack_text(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() + 1);
  // The length sits in the low five bits: "type" gives A0 | 4 = A4. A text of 32 bytes would give
  // A0 again, the header of an empty string, because that bit is already set.
  out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));  // fixstr: at most 31 bytes.
  for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

TEST(ExportSnapshot, NoRules) {
  RawPolicyDefaults defaults = allow_defaults();
  // One default differs from the rest, so a value stored under the wrong kind would show.
  defaults.mcp_tools_call = "default_block";
  const ExportedSnapshot exported = export_of({}, defaults);
  EXPECT_EQ(exported.schema_version, 1u);
  EXPECT_TRUE(exported.rules.empty());
  const std::vector<ExportedDefault> expected_defaults = {{"plain_network_request", "default_allow"},
                                                          {"mcp_initialize", "default_allow"},
                                                          {"mcp_tools_list", "default_allow"},
                                                          {"mcp_tools_call", "default_block"},
                                                          {"native_tool_call", "default_allow"}};
  EXPECT_EQ(exported.defaults, expected_defaults);
  const std::vector<ExportedFinalStage> expected_stages = {{"plain_network_request", "transport_observed"},
                                                           {"mcp_initialize", "protocol_parsed"},
                                                           {"mcp_tools_list", "protocol_parsed"},
                                                           {"mcp_tools_call", "tool_resolved"},
                                                           {"native_tool_call", "tool_resolved"}};
  EXPECT_EQ(exported.max_final_stages, expected_stages);
  ASSERT_EQ(exported.allowed_match_forms.size(), 5u);
  EXPECT_EQ(exported.allowed_match_forms[0],
            (ExportedMatchForms{"plain_network_request", {{"app", "host"}, {"host"}, {"app"}}}));
  EXPECT_EQ(exported.allowed_match_forms[3].request_kind, "mcp_tools_call");
  EXPECT_EQ(exported.allowed_match_forms[3].forms.front(),
            (std::vector<std::string>{"app", "host", "mcp_server", "mcp_tool"}));
  EXPECT_EQ(exported.allowed_match_forms[4],
            (ExportedMatchForms{"native_tool_call", {{"app", "native_tool"}, {"native_tool"}, {"app"}}}));
}

// The input mixes the kinds, while the export groups them in kRequestKinds order and keeps input
// order within a group: n1, p1, c1, p1, p2 becomes p1, p1, p2, c1, n1.
TEST(ExportSnapshot, RulesByKindThenInputOrderWithCreationTimes) {
  std::vector<RawPolicyRule> rules;
  rules.push_back(raw_rule("n1", "native_tool_call", "block", {.native_tool = "FS_Read"}, 1));
  rules.push_back(raw_rule("p1", "plain_network_request", "allow", {.host = "a.com"}, 5));
  rules.push_back(raw_rule("c1", "mcp_tools_call", "block", {.mcp_tool = "Create_Issue"}));
  // Repeats the id p1 without a creation time. Times are stored by id, not by rule, so both p1
  // rules are expected to export 5.
  rules.push_back(raw_rule("p1", "plain_network_request", "allow", {.host = "b.com"}));
  rules.push_back(raw_rule("p2", "plain_network_request", "block", {.app = "com.x.y"}));
  const ExportedSnapshot exported = export_of(std::move(rules));
  const std::vector<ExportedRule> expected = {
      {"p1", "plain_network_request", "allow", 5, {.host = "a.com"}},
      {"p1", "plain_network_request", "allow", 5, {.host = "b.com"}},
      {"p2", "plain_network_request", "block", std::nullopt, {.app = "com.x.y"}},
      {"c1", "mcp_tools_call", "block", std::nullopt, {.mcp_tool = "create.issue"}},
      {"n1", "native_tool_call", "block", 1, {.native_tool = "fs.read"}},
  };
  EXPECT_EQ(exported.rules, expected);
}

TEST(ExportSnapshot, OrderedJsonKeepsDeclaredMemberOrder) {
  const ExportedSnapshot exported = export_of({raw_rule(
      "01H", "mcp_tools_call", "allow", {.mcp_server = "My Server", .mcp_tool = "a.b"}, 1700000000000)});
  // ordered_json keeps members in the order they were inserted, so the key list below shows the
  // order in which the conversion writes them.
  const nlohmann::ordered_json json = exported;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "rules", "defaults", "max_final_stages",
                                            "allowed_match_forms"}));
  // Absent values are written as null instead of being left out, so "matches" shows all five
  // members. The server name also appears normalized: "My Server" becomes "my.server".
  EXPECT_EQ(
      json["rules"].dump(),
      R"([{"id":"01H","request_kind":"mcp_tools_call","effect":"allow","created_at":1700000000000,)"
      R"("matches":{"app":null,"host":null,"mcp_server":"my.server","mcp_tool":"a.b","native_tool":null}}])");
  EXPECT_EQ(json["defaults"][0].dump(),
            R"({"request_kind":"plain_network_request","effect":"default_allow"})");
  EXPECT_EQ(json["max_final_stages"][4].dump(),
            R"({"request_kind":"native_tool_call","stage":"tool_resolved"})");
  EXPECT_EQ(json["allowed_match_forms"][0].dump(),
            R"({"request_kind":"plain_network_request","forms":[["app","host"],["host"],["app"]]})");
  EXPECT_EQ(json["schema_version"].dump(), "1");

  // A plain json sorts members by name: the frame's order.
  const nlohmann::json sorted = exported;
  EXPECT_EQ(
      sorted["rules"][0].dump(),
      R"({"created_at":1700000000000,"effect":"allow","id":"01H","matches":{"app":null,"host":null,)"
      R"("mcp_server":"my.server","mcp_tool":"a.b","native_tool":null},"request_kind":"mcp_tools_call"})");
}

TEST(ExportSnapshot, FramePayloadWithoutRulesIs1199Bytes) {
  // Both effect texts are 13 bytes long, so one total holds for both runs.
  for (const char* effect : {"default_allow", "default_block"}) {
    SCOPED_TRACE(effect);
    const std::vector<std::uint8_t> payload = frame_payload(export_of({}, testing::all_defaults(effect)));
    EXPECT_EQ(payload.size(), 1199u);

    // 82 opens a map of two, where "snapshot" sorts before "type". 85 opens the snapshot's map of
    // five members, the first by name being "allowed_match_forms", and 95 opens its array of five
    // entries, one per request kind.
    std::vector<std::uint8_t> head = bytes({0x82});
    for (const auto& part :
         {msgpack_text("snapshot"), bytes({0x85}), msgpack_text("allowed_match_forms"), bytes({0x95})}) {
      head.insert(head.end(), part.begin(), part.end());
    }
    // Has to be fatal: with a shorter payload, begin() + head.size() below would run past the end.
    ASSERT_GE(payload.size(), head.size());
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + head.size()), head);

    // "type" is the last key, so its text and value close the payload: 1 + 4 + 1 + 22 = 28 bytes.
    std::vector<std::uint8_t> tail = msgpack_text("type");
    const std::vector<std::uint8_t> type = msgpack_text("policy_engine_snapshot");
    tail.insert(tail.end(), type.begin(), type.end());
    EXPECT_EQ(std::vector<std::uint8_t>(payload.end() - tail.size(), payload.end()), tail);
  }
}

TEST(ExportSnapshot, FrameRuleEncoding) {
  std::vector<RawPolicyRule> rules;
  rules.push_back(raw_rule("a", "plain_network_request", "allow", {.host = "a.com"}, 1700000000000));
  rules.push_back(raw_rule("b", "plain_network_request", "block", {.host = "b.com"}));
  const std::vector<std::uint8_t> payload = frame_payload(export_of(std::move(rules)));
  const nlohmann::json decoded = nlohmann::json::from_msgpack(payload);
  // Refers into decoded, which therefore has to outlive it.
  const nlohmann::json& first = decoded["snapshot"]["rules"][0];
  EXPECT_EQ(first["created_at"], 1700000000000);
  EXPECT_EQ(first["matches"], (nlohmann::json{{"app", nullptr},
                                              {"host", "a.com"},
                                              {"mcp_server", nullptr},
                                              {"mcp_tool", nullptr},
                                              {"native_tool", nullptr}}));
  // Rule b was given no creation time; the key is still sent, with null as its value.
  EXPECT_TRUE(decoded["snapshot"]["rules"][1]["created_at"].is_null());

  // created_at 1700000000000 travels as an unsigned 64-bit integer (CF).
  const std::vector<std::uint8_t> key = msgpack_text("created_at");
  // Finds the first occurrence, which belongs to rule a because it was passed in first; the time
  // of rule b is null and has no integer marker.
  const auto at = std::search(payload.begin(), payload.end(), key.begin(), key.end());
  ASSERT_NE(at, payload.end());
  // The iterator stands on the key's header byte and the key takes 1 + 10 = 11 bytes, so this
  // reads the type byte of the value. The number exceeds 4294967295, so it does not fit in 32
  // bits.
  EXPECT_EQ(*(at + static_cast<std::ptrdiff_t>(key.size())), 0xCF);
}

}  // namespace
}  // namespace taviscor::policy_engine
