// The sidecar's enforcement: the snapshot document read back through the
// policy engine, the identity patterns, and the first matching rule (or the
// default) deciding a request.

#include "taviscor/sidecar/policy_enforcement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "taviscor/policy_engine/snapshot.hpp"

namespace taviscor::sidecar {
namespace {

using nlohmann::json;

// Builds a rule for plain network requests from wire texts, which the engine checks when the
// snapshot is compiled. A host or app left as nullopt puts no condition on that dimension, so the
// rule matches whatever the request holds there.
pe::RawPolicyRule network_rule(std::string id, std::string effect, std::optional<std::string> host,
                               std::optional<std::string> app = std::nullopt) {
  pe::RawPolicyRule rule;
  rule.id = std::move(id);
  rule.request_kind = "plain_network_request";
  rule.effect = std::move(effect);
  rule.matches.host = std::move(host);
  rule.matches.app = std::move(app);
  return rule;
}

// Fills in every request kind, because a snapshot that lacks the default of one is refused, as a
// row of the last test shows.
pe::RawPolicyDefaults all_defaults(const std::string& effect) {
  pe::RawPolicyDefaults defaults;
  for (const pe::RequestKind kind : pe::kRequestKinds) defaults.get(kind) = effect;
  return defaults;
}

// The document exactly as the application exports it into the frame.
json document(std::vector<pe::RawPolicyRule> rules, pe::RawPolicyDefaults defaults) {
  // Compiling first means the rules and defaults have passed the engine's own checks, so a test
  // that needs a refused document has to alter the exported JSON afterwards.
  auto compiled = pe::compile_snapshot(std::move(rules), std::move(defaults));
  EXPECT_TRUE(compiled.has_value());
  json out = compiled->export_snapshot();
  return out;
}

TEST(PolicyEnforcement, IdentityPatterns) {
  struct Row {
    pe::MatchDimension dimension;
    const char* pattern;
    const char* value;
    bool matches;
  };
  using D = pe::MatchDimension;
  // A leading "*." in a host needs at least one label before the suffix, dot included:
  // a.example.com matches *.example.com, but example.com and badexample.com do not. Dotted names
  // have the wildcard at the end instead: fs.* takes fs.read and fs.read.all, but neither fs nor
  // fsx.read. App identifiers are compared with their case.
  const Row rows[] = {
      {D::Host, "*", "anything.test", true},
      {D::Host, "*.example.com", "a.example.com", true},
      {D::Host, "*.example.com", "x.y.example.com", true},
      {D::Host, "*.example.com", "example.com", false},
      {D::Host, "*.example.com", "badexample.com", false},
      {D::Host, "api.example.com", "api.example.com", true},
      {D::Host, "api.example.com", "www.api.example.com", false},
      {D::App, "*", "com.example.chat", true},
      {D::App, "com.example.chat", "com.example.chat", true},
      {D::App, "com.example.chat", "com.example.Chat", false},
      {D::App, "com.example.*", "com.example.chat", true},
      {D::McpTool, "fs.*", "fs.read", true},
      {D::McpTool, "fs.*", "fs.read.all", true},
      {D::McpTool, "fs.*", "fs", false},
      {D::McpTool, "fs.*", "fsx.read", false},
      {D::NativeTool, "shell.run", "shell.run", true},
      // A host pattern is not a namespace, nor the other way round.
      {D::Host, "example.*", "example.com", false},
      {D::McpServer, "*.server", "my.server", false},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since all rows share one assertion.
    SCOPED_TRACE(std::string(pe::wire_text(row.dimension)) + " " + row.pattern + " ~ " + row.value);
    EXPECT_EQ(identity_matches(row.dimension, row.pattern, row.value), row.matches);
  }
}

TEST(PolicyEnforcement, TheFirstMatchingRuleOfTheKindDecidesElseTheDefault) {
  // In the snapshot's order: the scoped allow before the broader block.
  auto snapshot =
      read_snapshot(document({network_rule("allow-chat", "allow", "*.blocked.test", "com.example.chat"),
                              network_rule("block-domain", "block", "*.blocked.test"),
                              network_rule("block-app", "block", std::nullopt, "com.example.bad")},
                             all_defaults("default_allow")));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  struct Row {
    std::optional<std::string> host, app;
    pe::PolicyEffect effect;
    std::optional<std::string> rule;
  };
  using E = pe::PolicyEffect;
  // The first request matches both allow-chat and block-domain, and the earlier rule wins. Without
  // an app, allow-chat no longer applies and block-domain decides. API.Blocked.Test. has to be
  // brought to api.blocked.test by normalized_request before it is compared. The bare blocked.test
  // is outside *.blocked.test, so it gets the default and no rule id.
  const Row rows[] = {
      {"api.blocked.test", "com.example.chat", E::Allow, "allow-chat"},
      {"api.blocked.test", std::nullopt, E::Block, "block-domain"},
      {"API.Blocked.Test.", "com.example.other", E::Block, "block-domain"},
      {"blocked.test", std::nullopt, E::Allow, std::nullopt},
      {"elsewhere.test", "com.example.bad", E::Block, "block-app"},
      {"elsewhere.test", std::nullopt, E::Allow, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host.value_or("-") + " " + row.app.value_or("-"));
    pe::MatchFields request;
    request.host = row.host;
    request.app = row.app;
    const auto decision =
        decide(*snapshot, pe::RequestKind::PlainNetworkRequest, normalized_request(request));
    EXPECT_EQ(decision.effect, row.effect);
    EXPECT_EQ(decision.rule_id, row.rule);
  }
  // Rules of one kind say nothing about another.
  pe::MatchFields tool;
  // This host would match block-domain in a plain network request; in a tool call the rule is
  // passed over, so no rule id comes back.
  tool.host = "api.blocked.test";
  tool.mcp_tool = "Create Issue";
  EXPECT_EQ(decide(*snapshot, pe::RequestKind::McpToolsCall, normalized_request(tool)).rule_id, std::nullopt);
}

TEST(PolicyEnforcement, ADefaultBlockBlocksWhatNoRuleAllows) {
  auto defaults = all_defaults("default_allow");
  // Only this kind changes; tool calls keep default_allow, which the last check of the test relies
  // on.
  defaults.get(pe::RequestKind::PlainNetworkRequest) = "default_block";
  auto snapshot =
      read_snapshot(document({network_rule("ok", "allow", "api.example.com")}, std::move(defaults)));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  pe::MatchFields request;
  request.host = "api.example.com";
  // The host is already in lower case without a final dot, so the request is passed without
  // normalized_request.
  EXPECT_EQ(decide(*snapshot, pe::RequestKind::PlainNetworkRequest, request).effect, pe::PolicyEffect::Allow);
  request.host = "other.example.com";
  const auto decision = decide(*snapshot, pe::RequestKind::PlainNetworkRequest, request);
  EXPECT_EQ(decision.effect, pe::PolicyEffect::Block);
  // A decision by default writes rule_id as null instead of leaving the key out.
  EXPECT_EQ(decision_json(decision).dump(),
            R"({"request_kind":"plain_network_request","decision":"block","rule_id":null})");
  pe::MatchFields tool;
  tool.mcp_tool = "fs.read";
  EXPECT_EQ(decide(*snapshot, pe::RequestKind::McpToolsCall, tool).effect, pe::PolicyEffect::Allow);
}

TEST(PolicyEnforcement, ReadsOnlyDocumentsTheEngineAccepts) {
  // The base for every row below. It must be accepted as it stands, or a refusal could not be put
  // down to the one change a row makes.
  const json good = document({network_rule("r1", "block", "*.example.com")}, all_defaults("default_allow"));
  ASSERT_TRUE(read_snapshot(good).has_value());
  // The matches object lists just the dimension the rule sets, so there is no app key.
  EXPECT_EQ(
      snapshot_summary(*read_snapshot(good)).dump(),
      R"({"rules":[{"id":"r1","request_kind":"plain_network_request","effect":"block",)"
      R"("matches":{"host":"*.example.com"}}],"defaults":{"plain_network_request":"default_allow",)"
      R"("mcp_initialize":"default_allow","mcp_tools_list":"default_allow","mcp_tools_call":"default_allow",)"
      R"("native_tool_call":"default_allow"}})");

  struct Row {
    const char* what;
    std::function<void(json&)> change;
    const char* error;  // a prefix of the error text
  };
  // Refusals come from two layers. Faults of shape name the path of the value, such as
  // rules[0].matches.host, while a document of the right shape that the engine rejects brings the
  // engine's own error name. The defaults list has five entries, one per request kind, so erasing
  // index 4 removes the last one.
  const Row rows[] = {
      {"not a map", [](json& d) { d = json::array(); }, "the snapshot is not a map"},
      {"another schema", [](json& d) { d["schema_version"] = 2; }, "unsupported schema_version"},
      {"no rules", [](json& d) { d.erase("rules"); }, "rules is not a list"},
      {"a rule without id", [](json& d) { d["rules"][0].erase("id"); }, "rules[0].id is missing"},
      {"a match of a number", [](json& d) { d["rules"][0]["matches"]["host"] = 7; },
       "rules[0].matches.host is not a text"},
      {"a fractional time", [](json& d) { d["rules"][0]["created_at"] = 1.5; },
       "rules[0].created_at is not a 64-bit integer"},
      {"an unknown default kind", [](json& d) { d["defaults"][0]["request_kind"] = "dns"; },
       "defaults[0].request_kind is unknown: dns"},
      {"a missing default", [](json& d) { d["defaults"].erase(4); }, "UnknownDefaultEffect"},
      {"an effect the engine refuses", [](json& d) { d["rules"][0]["effect"] = "deny"; },
       "UnknownPolicyEffect"},
      {"a host the engine refuses", [](json& d) { d["rules"][0]["matches"]["host"] = "*.com"; },
       "Snapshot { source: InvalidIdentity"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row alters a fresh copy, so the changes never add up.
    json changed = good;
    row.change(changed);
    auto read = read_snapshot(changed);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with(row.error)) << read.error();
  }
}

}  // namespace
}  // namespace taviscor::sidecar
