/*
 * Pins the vocabulary that policy rules are built from: the texts of the enumerations, the table
 * of dimension combinations allowed per request kind, the validity of match values and the
 * normalisation of a rule. The form table is checked twice, once literally with its order and once
 * against all subsets of dimensions. The identity cases then show which values are refused and
 * which dimension is reported first. The tests share no state and can run in any order.
 */
#include "taviscor/policy_engine/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taviscor::policy_engine {
namespace {

using D = MatchDimension;

TEST(Enumerations, WireTextsRoundTripAndParsingIsExact) {
  const std::vector<std::pair<RequestKind, std::string_view>> kinds = {
      {RequestKind::PlainNetworkRequest, "plain_network_request"},
      {RequestKind::McpInitialize, "mcp_initialize"},
      {RequestKind::McpToolsList, "mcp_tools_list"},
      {RequestKind::McpToolsCall, "mcp_tools_call"},
      {RequestKind::NativeToolCall, "native_tool_call"}};
  // Checking both directions with one row keeps the writer and the parser in step: a text changed
  // in one of them alone fails here.
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(wire_text(kind), text);
    EXPECT_EQ(parse_request_kind(text), kind);
  }
  // A value has two names: the wire text used in rules and the enumerator's own name. They are not
  // interchangeable, as the failed parse of "McpServer" below shows.
  EXPECT_EQ(value_name(RequestKind::McpToolsCall), "McpToolsCall");
  EXPECT_EQ(wire_text(D::McpServer), "mcp_server");
  EXPECT_EQ(value_name(D::NativeTool), "NativeTool");

  for (const std::string_view bad : {"plain_network_request ", "Plain_network_request", "", "mcp_tools"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(parse_request_kind(bad), std::nullopt);
  }
  for (const D dimension : kMatchDimensions)
    EXPECT_EQ(parse_match_dimension(wire_text(dimension)), dimension);
  EXPECT_EQ(parse_match_dimension("McpServer"), std::nullopt);
  EXPECT_EQ(parse_match_dimension("mcp_server "), std::nullopt);
  EXPECT_EQ(parse_policy_effect("block"), PolicyEffect::Block);
  EXPECT_EQ(parse_policy_effect("Block"), std::nullopt);
  EXPECT_EQ(parse_policy_effect(" allow"), std::nullopt);
  EXPECT_EQ(parse_default_effect("default_block"), DefaultEffect::DefaultBlock);
  EXPECT_EQ(parse_default_effect("Default_Allow"), std::nullopt);
  EXPECT_EQ(parse_default_effect(""), std::nullopt);
  // "allow" is a valid effect for a rule but not for a default, which needs "default_allow".
  EXPECT_EQ(parse_default_effect("allow"), std::nullopt);
}

// The vectors are compared as a whole, so reordering the table fails even if its members stay the
// same.
TEST(AllowedMatchForms, TableInOrder) {
  const std::vector<MatchForm> plain = {{D::App, D::Host}, {D::Host}, {D::App}};
  // These seven forms are all non-empty subsets of app, host and server, with the forms that name
  // a server listed first.
  const std::vector<MatchForm> server = {{D::App, D::Host, D::McpServer},
                                         {D::App, D::McpServer},
                                         {D::Host, D::McpServer},
                                         {D::McpServer},
                                         {D::App, D::Host},
                                         {D::Host},
                                         {D::App}};
  // Not every subset is allowed here: a server needs a tool beside it, and a host with a tool
  // needs a server as well. A server alone or a host with just a tool is therefore missing from
  // the list.
  const std::vector<MatchForm> call = {{D::App, D::Host, D::McpServer, D::McpTool},
                                       {D::App, D::McpServer, D::McpTool},
                                       {D::Host, D::McpServer, D::McpTool},
                                       {D::McpServer, D::McpTool},
                                       {D::App, D::McpTool},
                                       {D::McpTool},
                                       {D::App, D::Host},
                                       {D::Host},
                                       {D::App}};
  const std::vector<MatchForm> native = {{D::App, D::NativeTool}, {D::NativeTool}, {D::App}};
  EXPECT_EQ(allowed_match_forms(RequestKind::PlainNetworkRequest), plain);
  EXPECT_EQ(allowed_match_forms(RequestKind::McpInitialize), server);
  EXPECT_EQ(allowed_match_forms(RequestKind::McpToolsList), server);
  EXPECT_EQ(allowed_match_forms(RequestKind::McpToolsCall), call);
  EXPECT_EQ(allowed_match_forms(RequestKind::NativeToolCall), native);

  // A kind's latest stage follows what its rules can name: plain requests stop at the transport,
  // and the two kinds that can name a tool go on until it is resolved.
  EXPECT_EQ(max_final_stage(RequestKind::PlainNetworkRequest), "transport_observed");
  EXPECT_EQ(max_final_stage(RequestKind::McpInitialize), "protocol_parsed");
  EXPECT_EQ(max_final_stage(RequestKind::McpToolsList), "protocol_parsed");
  EXPECT_EQ(max_final_stage(RequestKind::McpToolsCall), "tool_resolved");
  EXPECT_EQ(max_final_stage(RequestKind::NativeToolCall), "tool_resolved");
}

// Over all 32 subsets of dimensions, exactly the table's forms are allowed.
TEST(AllowedMatchForms, ExactlyTheTableIsAllowed) {
  for (const RequestKind kind : kRequestKinds) {
    SCOPED_TRACE(std::string(wire_text(kind)));
    std::size_t allowed = 0;
    // Bit positions come from the dimensions' underlying values, so the 32 masks reach each subset
    // once if those values are 0 to 4.
    for (unsigned mask = 0; mask < 32; ++mask) {
      MatchForm form;
      for (const D d : kMatchDimensions) {
        if (mask & (1u << static_cast<unsigned>(d))) form.push_back(d);
      }
      const auto& table = allowed_match_forms(kind);
      const bool in_table = std::find(table.begin(), table.end(), form) != table.end();
      EXPECT_EQ(is_allowed_match_form(kind, form), in_table) << "mask " << mask;
      allowed += in_table;
    }
    // The count catches what the comparison above cannot. A form listed twice, or one listed out
    // of dimension order, adds to the table's size without adding a matching mask.
    EXPECT_EQ(allowed, allowed_match_forms(kind).size());
  }
  // A list out of dimension order is no form, even with the right members.
  const MatchForm reversed = {D::Host, D::App};
  // The same two members in dimension order, app and then host, are allowed for this kind.
  EXPECT_FALSE(is_allowed_match_form(RequestKind::PlainNetworkRequest, reversed));
  const MatchForm repeated = {D::App, D::App};
  EXPECT_FALSE(is_allowed_match_form(RequestKind::PlainNetworkRequest, repeated));
}

// The fields are set in the order native tool, app, server, but listed in dimension order. The app
// is empty and still counts, because presence depends on the optional holding a value and not on
// its text.
TEST(MatchFields, DimensionsInOrderAndEmptyTextIsPresent) {
  MatchFields fields;
  EXPECT_TRUE(fields.dimensions().empty());
  fields.native_tool = "x";
  fields.app = "";
  fields.mcp_server = "s";
  EXPECT_EQ(fields.dimensions(), (std::vector<D>{D::App, D::McpServer, D::NativeTool}));
}

// `expected` is empty when all values pass; otherwise it holds the first failing dimension and the
// value as it was checked, which for tools is the normalised one.
struct IdentityCase {
  const char* name;
  MatchFields fields;
  std::optional<std::pair<D, std::string>> expected;
};

TEST(MatchFields, InvalidIdentityTable) {
  using P = std::pair<D, std::string>;
  // Hosts and apps are checked as written, so "Example.com" and "com apple" fail. Tools are
  // normalised first: "Create Issue" becomes "create.issue" and passes, whereas "Search" becomes
  // the single piece "search" and fails. In the last three rows both values are invalid, which
  // fixes the order of the checks.
  const IdentityCase cases[] = {
      {"wildcard host", {.host = "*.example.com"}, std::nullopt},
      {"literal host", {.host = "example.com"}, std::nullopt},
      {"ipv4 host", {.host = "127.0.0.1"}, std::nullopt},
      {"star host", {.host = "*"}, std::nullopt},
      {"wildcard over a single label", {.host = "*.com"}, P{D::Host, "*.com"}},
      {"double wildcard", {.host = "*.*.example.com"}, P{D::Host, "*.*.example.com"}},
      {"bare wildcard", {.host = "*."}, P{D::Host, "*."}},
      {"wildcard star", {.host = "*.*"}, P{D::Host, "*.*"}},
      {"single label", {.host = "localhost"}, P{D::Host, "localhost"}},
      {"upper case host", {.host = "Example.com"}, P{D::Host, "Example.com"}},
      {"empty host", {.host = ""}, P{D::Host, ""}},
      {"host with port", {.host = "example.com:443"}, P{D::Host, "example.com:443"}},
      {"reverse dns app", {.app = "com.apple.Safari"}, std::nullopt},
      {"star app", {.app = "*"}, std::nullopt},
      {"single piece app", {.app = "Safari"}, P{D::App, "Safari"}},
      {"empty piece app", {.app = "com..apple"}, P{D::App, "com..apple"}},
      {"app is not normalised", {.app = "com apple"}, P{D::App, "com apple"}},
      {"tool of two words", {.mcp_tool = "Create Issue"}, std::nullopt},
      {"tool of one piece, reported normalised", {.mcp_tool = "Search"}, P{D::McpTool, "search"}},
      {"empty tool", {.mcp_tool = ""}, P{D::McpTool, ""}},
      {"native tool", {.native_tool = "FS::Read"}, std::nullopt},
      {"native tool with non-ASCII letter",
       {.native_tool = "fs.l\u00E4sen"},
       P{D::NativeTool, "fs.l\u00E4sen"}},
      {"server has no identity rule", {.mcp_server = ""}, std::nullopt},
      {"server accepts any text", {.mcp_server = "!!"}, std::nullopt},
      {"app is checked before host", {.app = "x", .host = "y"}, P{D::App, "x"}},
      {"host before tool", {.host = "y", .mcp_tool = "t"}, P{D::Host, "y"}},
      {"mcp tool before native tool", {.mcp_tool = "t", .native_tool = "n"}, P{D::McpTool, "t"}},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fields.invalid_identity(), c.expected);
  }
}

// Normalising does not validate: the app with a blank and the upper-case host would both be
// refused as identities, yet they come back unchanged. All five dimensions are set together, which
// no request kind allows, so that one rule shows the treatment of each.
TEST(PolicyRule, NormalizedTouchesOnlyServerAndTools) {
  const PolicyRule rule{"r1",
                        {.app = "Com.Foo App",
                         .host = "Example.COM",
                         .mcp_server = " My Server ",
                         .mcp_tool = "GitHub__Create-Issue",
                         .native_tool = "FS:Read"},
                        PolicyEffect::Block,
                        RequestKind::McpToolsCall};
  const PolicyRule normalized = rule.normalized();
  EXPECT_EQ(normalized.matches.app, "Com.Foo App");
  EXPECT_EQ(normalized.matches.host, "Example.COM");
  EXPECT_EQ(normalized.matches.mcp_server, "my.server");
  EXPECT_EQ(normalized.matches.mcp_tool, "github.create.issue");
  EXPECT_EQ(normalized.matches.native_tool, "fs.read");
  EXPECT_EQ(normalized.id, "r1");
  EXPECT_EQ(normalized.effect, PolicyEffect::Block);
  EXPECT_EQ(normalized.request_kind, RequestKind::McpToolsCall);

  // Absent server and tools must stay absent. If they turned into empty texts, the rule would have
  // more dimensions and another form.
  const PolicyRule absent{"r2", {.host = "a.b"}, PolicyEffect::Allow, RequestKind::PlainNetworkRequest};
  EXPECT_EQ(absent.normalized(), absent);
}

}  // namespace
}  // namespace taviscor::policy_engine
