/*
 * Drives compile_snapshot from raw text rules and defaults to either a snapshot grouped by request
 * kind or one exact error. The error table pins the order of the stages: the texts of all rules
 * are converted first, then the defaults are parsed, and then rules are checked in input order,
 * form before identity. Tests on accepted input look at grouping, normalised values, creation
 * times and rule counts. Two randomised tests complete the tables: one compares conflict detection
 * with a plain reference, the other feeds arbitrary bytes and checks that whatever compiles keeps
 * the rules' invariants.
 */
#include "taviscor/policy_engine/snapshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/rules.hpp"

namespace taviscor::policy_engine {
namespace {

using testing::allow_defaults;
using testing::raw_rule;
using testing::valid_value;
using D = MatchDimension;
using E = CompileSnapshotError;
using S = SnapshotError;

// Wraps an error found while validating converted rules into the compile error that carries it, so
// that tests can compare the whole error, ids and values included, with one equality.
E validation(S::Variant error) { return E{E::Snapshot{S{std::move(error)}}}; }

// Sets a valid value in the listed dimensions and leaves the rest absent, so the result's own
// dimension list equals `form` as long as `form` is in dimension order.
MatchFields fields_of(const MatchForm& form) {
  MatchFields fields;
  for (const D d : form) fields.get(d) = valid_value(d);
  return fields;
}

// The ids come out in the order the snapshot stores them, which is what the grouping test
// compares.
std::vector<std::string> ids_of(const Snapshot& snapshot, RequestKind kind) {
  std::vector<std::string> ids;
  for (const PolicyRule& rule : snapshot.rules(kind)) ids.push_back(rule.id);
  return ids;
}

TEST(CompileSnapshot, NoRulesAndValidDefaults) {
  const auto snapshot = compile_snapshot({}, allow_defaults());
  // The assertion ends the test on failure, so the dereferences below are reached only with a
  // snapshot present.
  ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
  for (const RequestKind kind : kRequestKinds) {
    EXPECT_TRUE(snapshot->rules(kind).empty());
    EXPECT_EQ(snapshot->default_effect(kind), DefaultEffect::DefaultAllow);
  }
}

// Each row blocks by default exactly one kind: the defaults record's fields
// must land on their own kinds.
TEST(CompileSnapshot, DefaultsPerRequestKind) {
  for (const RequestKind blocked : kRequestKinds) {
    SCOPED_TRACE(std::string(wire_text(blocked)));
    RawPolicyDefaults defaults = allow_defaults();
    // All five defaults start out equal and one is changed, so a value that lands on the wrong
    // kind shows up twice: at the kind that should block and at the kind that blocks instead.
    defaults.get(blocked) = "default_block";
    const auto snapshot = compile_snapshot({}, defaults);
    ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
    for (const RequestKind kind : kRequestKinds) {
      EXPECT_EQ(snapshot->default_effect(kind),
                kind == blocked ? DefaultEffect::DefaultBlock : DefaultEffect::DefaultAllow);
    }
  }
}

// Every form of the table converts and compiles for its kind, with both
// effects; every other combination of dimensions is refused with its list.
TEST(CompileSnapshot, EveryRuleForm) {
  for (const RequestKind kind : kRequestKinds) {
    const auto& forms = allowed_match_forms(kind);
    // Each mask is one subset of the five dimensions, from 0 for none to 31 for all. The
    // dimension's underlying value serves as the bit position, so 32 masks cover all subsets only
    // while those values run from 0 to 4. A sixth dimension needs a higher bound.
    for (unsigned mask = 0; mask < 32; ++mask) {
      MatchForm form;
      // Walking the dimensions in their fixed order matters: forms are compared as vectors, so the
      // same members in another order would not be found in the table.
      for (const D d : kMatchDimensions) {
        if (mask & (1u << static_cast<unsigned>(d))) form.push_back(d);
      }
      SCOPED_TRACE(std::string(wire_text(kind)) + " mask " + std::to_string(mask));
      std::vector<RawPolicyRule> rules;
      rules.push_back(raw_rule("allow-rule", std::string(wire_text(kind)), "allow", fields_of(form)));
      // Same form, other values: no conflict with the first rule.
      MatchFields other = fields_of(form);
      // Every dimension present gets a new value, for example "other.fs.read" for a native tool,
      // so the two rules differ although their effects are opposite. With mask 0 there is nothing
      // to change and both rules are alike; the expected error is still the form error, not a
      // conflict.
      for (const D d : form) other.get(d) = d == D::Host ? "other.example.org" : "other." + valid_value(d);
      rules.push_back(raw_rule("block-rule", std::string(wire_text(kind)), "block", other));

      const auto snapshot = compile_snapshot(std::move(rules), allow_defaults());
      if (std::find(forms.begin(), forms.end(), form) != forms.end()) {
        ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
        ASSERT_EQ(snapshot->rules(kind).size(), 2u);
        // Equality with the input also shows that the valid values pass through normalisation
        // unchanged.
        EXPECT_EQ(snapshot->rules(kind)[0].matches, fields_of(form));
        EXPECT_EQ(snapshot->rules(kind)[0].effect, PolicyEffect::Allow);
        EXPECT_EQ(snapshot->rules(kind)[1].effect, PolicyEffect::Block);
      } else {
        ASSERT_FALSE(snapshot.has_value());
        // Both rules have the refused form; the error names the first one and lists the dimensions
        // it uses.
        EXPECT_EQ(snapshot.error(), validation(S::InvalidMatchForm{"allow-rule", kind, form}));
      }
    }
  }
}

// One refused input with the complete error it must produce. The row owns its rules and defaults
// so that the test can move them into the compiler.
struct ErrorCase {
  const char* name;
  std::vector<RawPolicyRule> rules;
  RawPolicyDefaults defaults;
  E expected;
};

// Many rows contain two defects on purpose. The error that is expected tells which check runs
// first, so reordering the checks in the compiler breaks these rows even if every check still
// works.
std::vector<ErrorCase> error_cases() {
  const std::string plain = "plain_network_request";
  const std::string call = "mcp_tools_call";
  const MatchFields host{.host = "example.com"};
  const MatchFields tool{.mcp_tool = "a.b"};
  RawPolicyDefaults empty_list = allow_defaults();
  empty_list.mcp_tools_list = "";
  RawPolicyDefaults misspelt = allow_defaults();
  misspelt.mcp_initialize = "Default_Allow";
  // Two defaults are wrong here, and the later kind is assigned first. The tools call error is
  // expected, since that kind precedes native tool calls in request kind order.
  RawPolicyDefaults two_bad = allow_defaults();
  two_bad.native_tool_call = "block";
  two_bad.mcp_tools_call = "default_deny";

  std::vector<ErrorCase> cases;
  // The defaults come last and are valid unless given, so a row that passes its own is one whose
  // point is the defaults.
  const auto add = [&](const char* name, std::vector<RawPolicyRule> rules, E expected,
                       RawPolicyDefaults defaults = allow_defaults()) {
    cases.push_back({name, std::move(rules), std::move(defaults), std::move(expected)});
  };
  // Builds a row with a single rule "r1" that converts and has an allowed form, so the identity is
  // what fails. `value` is the text the error must report, which can differ from the text in
  // `fields`.
  const auto identity = [&](const char* name, std::string kind, MatchFields fields, D dimension,
                            std::string value) {
    add(name, {raw_rule("r1", std::move(kind), "allow", std::move(fields))},
        validation(S::InvalidIdentity{"r1", dimension, std::move(value)}));
  };

  // Request kinds are matched exactly: the blank is not trimmed, and the error returns the text
  // with it.
  add("request kind with trailing blank", {raw_rule("r1", plain + " ", "allow", host)},
      E{E::UnknownRequestKind{plain + " "}});
  add("request kind in another case", {raw_rule("r1", "Mcp_tools_call", "allow", tool)},
      E{E::UnknownRequestKind{"Mcp_tools_call"}});
  add("effect with capital letter", {raw_rule("r1", plain, "Block", host)},
      E{E::UnknownPolicyEffect{"r1", "Block"}});
  add("request kind is checked before effect", {raw_rule("r1", "x", "y", host)},
      E{E::UnknownRequestKind{"x"}});
  // "r1" has a tool on a plain request and would fail its form check, yet the error is about the
  // effect of "r2". All texts are therefore converted before any rule is validated.
  add("conversion of all rules precedes validation",
      {raw_rule("r1", plain, "allow", {.mcp_tool = "a.b"}), raw_rule("r2", plain, "deny", host)},
      E{E::UnknownPolicyEffect{"r2", "deny"}});
  add("conversion precedes defaults", {raw_rule("r1", plain, "deny", host)},
      E{E::UnknownPolicyEffect{"r1", "deny"}}, empty_list);
  add("empty default", {raw_rule("r1", plain, "allow", host)},
      E{E::UnknownDefaultEffect{RequestKind::McpToolsList, ""}}, empty_list);
  add("misspelt default", {}, E{E::UnknownDefaultEffect{RequestKind::McpInitialize, "Default_Allow"}},
      misspelt);
  add("defaults in request kind order", {},
      E{E::UnknownDefaultEffect{RequestKind::McpToolsCall, "default_deny"}}, two_bad);
  // The rule has no match at all, which would be a form error, but the empty default is reported
  // first.
  add("defaults precede validation", {raw_rule("r1", plain, "allow", {})},
      E{E::UnknownDefaultEffect{RequestKind::McpToolsList, ""}}, empty_list);
  add("app and mcp tool on a plain request",
      {raw_rule("r1", plain, "allow", {.app = "a.b", .mcp_tool = "c.d"})},
      validation(S::InvalidMatchForm{"r1", RequestKind::PlainNetworkRequest, {D::App, D::McpTool}}));
  add("tools call with only a server", {raw_rule("r1", call, "allow", {.mcp_server = "github"})},
      validation(S::InvalidMatchForm{"r1", RequestKind::McpToolsCall, {D::McpServer}}));
  add("rule without any match", {raw_rule("r1", "native_tool_call", "block", {})},
      validation(S::InvalidMatchForm{"r1", RequestKind::NativeToolCall, {}}));
  // The host "bad" has a single label and would fail as an identity; the form error wins because
  // the native tool does not belong on a plain request.
  add("form is checked before identity",
      {raw_rule("r1", plain, "allow", {.host = "bad", .native_tool = "x"})},
      validation(S::InvalidMatchForm{"r1", RequestKind::PlainNetworkRequest, {D::Host, D::NativeTool}}));
  // "r1" fails on identity and "r2" on form. Reporting "r1" shows that one rule passes through
  // both checks before the next one starts, rather than all forms being checked first.
  add("rules are validated in input order",
      {raw_rule("r1", plain, "allow", {.host = "localhost"}), raw_rule("r2", plain, "allow", {})},
      validation(S::InvalidIdentity{"r1", D::Host, "localhost"}));
  // After "*." a full literal host must follow. "*.com" leaves the single label "com", and
  // "*.*.example.com" leaves a second wildcard, so both are refused.
  identity("wildcard of a top-level domain", plain, {.host = "*.com"}, D::Host, "*.com");
  identity("double wildcard", plain, {.host = "*.*.example.com"}, D::Host, "*.*.example.com");
  identity("bare wildcard", plain, {.host = "*."}, D::Host, "*.");
  identity("single label host", plain, {.host = "localhost"}, D::Host, "localhost");
  identity("upper-case host", plain, {.host = "Example.com"}, D::Host, "Example.com");
  identity("empty host", plain, {.host = ""}, D::Host, "");
  identity("single piece app", plain, {.app = "Safari"}, D::App, "Safari");
  identity("app with empty piece", plain, {.app = "com..apple"}, D::App, "com..apple");
  identity("one-piece tool", call, {.mcp_tool = "search"}, D::McpTool, "search");
  // Tools are normalised before the check: " Search " becomes "search", which is one piece and
  // fails, and the error carries the normalised text. The server "s" is accepted, since servers
  // have no identity rule.
  identity("tool reported after normalisation", call, {.mcp_server = "s", .mcp_tool = " Search "}, D::McpTool,
           "search");
  // Normalisation keeps the non-ASCII letter, and the identifier check then refuses it.
  identity("non-ASCII native tool", "native_tool_call", {.native_tool = "fs.\u00F6ffnen"}, D::NativeTool,
           "fs.\u00F6ffnen");
  // "Foo_Bar" normalises to "foo.bar", so the rules match the same requests with opposite effects.
  add("tools alike after normalisation with other effects",
      {raw_rule("first", call, "allow", {.mcp_tool = "Foo_Bar"}),
       raw_rule("second", call, "block", {.mcp_tool = "foo.bar"})},
      validation(S::ConflictingRules{"first", "second"}));
  // "r3" contradicts both earlier rules. The error must pair it with "r1", the first of the equal
  // rules, not with its direct neighbour "r2".
  add("conflict names the earliest alike rule",
      {raw_rule("r1", plain, "block", host), raw_rule("r2", plain, "block", host),
       raw_rule("r3", plain, "allow", host)},
      validation(S::ConflictingRules{"r1", "r3"}));
  // "r2" has another host and "r3" another request kind, so neither clashes with "r1"; "r4" shares
  // both and is the one that does.
  add("conflict after unrelated rules",
      {raw_rule("r1", plain, "block", host), raw_rule("r2", plain, "allow", {.host = "other.com"}),
       raw_rule("r3", call, "allow", host), raw_rule("r4", plain, "allow", host)},
      validation(S::ConflictingRules{"r1", "r4"}));
  // These two would also conflict, but "Safari" is a single piece and "r1" fails before "r2" can
  // be compared with it.
  add("conflict is checked after identity",
      {raw_rule("r1", plain, "block", {.app = "Safari"}), raw_rule("r2", plain, "allow", {.app = "Safari"})},
      validation(S::InvalidIdentity{"r1", D::App, "Safari"}));
  return cases;
}

TEST(CompileSnapshot, ErrorTable) {
  // The loop variable is a mutable reference because each row is used once and its contents are
  // moved out.
  for (ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    const auto snapshot = compile_snapshot(std::move(c.rules), std::move(c.defaults));
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error(), c.expected) << debug_string(snapshot.error());
  }
}

struct AcceptCase {
  const char* name;
  std::vector<RawPolicyRule> rules;
};

// Near misses of a conflict: a clash takes the same request kind, equal normalised matches and
// different effects, and each row lacks one of these. The repeated id row shows that ids play no
// part and need not be unique.
TEST(CompileSnapshot, RulesThatDoNotConflict) {
  const std::string plain = "plain_network_request";
  const std::string call = "mcp_tools_call";
  const AcceptCase cases[] = {
      {"same match, same effect",
       {raw_rule("r1", call, "allow", {.mcp_tool = "Foo_Bar"}),
        raw_rule("r2", call, "allow", {.mcp_tool = "foo.bar"})}},
      {"same match in other request kinds",
       {raw_rule("r1", "mcp_initialize", "allow", {.host = "a.com"}),
        raw_rule("r2", "mcp_tools_list", "block", {.host = "a.com"}),
        raw_rule("r3", plain, "block", {.host = "a.com"})}},
      {"empty server differs from absent server",
       {raw_rule("r1", call, "allow", {.mcp_server = "", .mcp_tool = "a.b"}),
        raw_rule("r2", call, "block", {.mcp_tool = "a.b"})}},
      {"app is compared as written",
       {raw_rule("r1", plain, "allow", {.app = "com.Foo.app"}),
        raw_rule("r2", plain, "block", {.app = "com.foo.app"})}},
      {"one more dimension is another match",
       {raw_rule("r1", plain, "allow", {.host = "a.com"}),
        raw_rule("r2", plain, "block", {.app = "x.y", .host = "a.com"})}},
      {"same id twice",
       {raw_rule("r1", plain, "allow", {.host = "a.com"}),
        raw_rule("r1", plain, "block", {.host = "b.com"})}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = c.rules.size();
    // The rows are const, so the compiler works on a copy of the rules.
    const auto snapshot = compile_snapshot(c.rules, allow_defaults());
    ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
    std::size_t total = 0;
    for (const RequestKind kind : kRequestKinds) total += snapshot->rules(kind).size();
    // Equal totals mean that nothing was merged or dropped; the two equivalent rules of the first
    // row must both be kept.
    EXPECT_EQ(total, count);
  }
}

// The server and the tool are stored normalised, while the app keeps its capitals. An empty server
// stays a present empty text and does not turn into an absent one, which would match differently.
TEST(CompileSnapshot, NormalisedValuesAreKept) {
  std::vector<RawPolicyRule> rules;
  rules.push_back(raw_rule("r1", "mcp_tools_call", "allow",
                           {.app = "Com.Foo.App", .mcp_server = "My Server", .mcp_tool = "Create Issue"}));
  rules.push_back(raw_rule("r2", "mcp_initialize", "allow", {.mcp_server = ""}));
  const auto snapshot = compile_snapshot(std::move(rules), allow_defaults());
  ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
  const MatchFields expected{.app = "Com.Foo.App", .mcp_server = "my.server", .mcp_tool = "create.issue"};
  EXPECT_EQ(snapshot->rules(RequestKind::McpToolsCall)[0].matches, expected);
  EXPECT_EQ(snapshot->rules(RequestKind::McpInitialize)[0].matches, MatchFields{.mcp_server = ""});
}

// The kinds are interleaved in the input, so "p1" and "p2" must end up together, in their original
// order, although two other rules stand between them.
TEST(CompileSnapshot, RulesGroupedByKindInInputOrder) {
  std::vector<RawPolicyRule> rules;
  rules.push_back(raw_rule("p1", "plain_network_request", "allow", {.host = "a.com"}));
  rules.push_back(raw_rule("c1", "mcp_tools_call", "block", {.mcp_tool = "a.b"}));
  rules.push_back(raw_rule("n1", "native_tool_call", "block", {.native_tool = "fs.read"}));
  rules.push_back(raw_rule("p2", "plain_network_request", "block", {.host = "b.com"}));
  const auto snapshot = compile_snapshot(std::move(rules), allow_defaults());
  ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
  EXPECT_EQ(ids_of(*snapshot, RequestKind::PlainNetworkRequest), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(ids_of(*snapshot, RequestKind::McpToolsCall), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ids_of(*snapshot, RequestKind::NativeToolCall), (std::vector<std::string>{"n1"}));
  EXPECT_TRUE(ids_of(*snapshot, RequestKind::McpInitialize).empty());
}

// Ids may repeat, and the time is looked up by id. For "five" the second rule has no time, so the
// earlier 5 remains; for "nine" the later 9 replaces 5; for "none" no rule gave a time and the
// result is empty.
TEST(CompileSnapshot, CreationTimesByIdLaterRuleWins) {
  std::vector<RawPolicyRule> rules;
  rules.push_back(raw_rule("five", "plain_network_request", "allow", {.host = "a.com"}, 5));
  rules.push_back(raw_rule("five", "plain_network_request", "allow", {.host = "b.com"}));
  rules.push_back(raw_rule("nine", "plain_network_request", "allow", {.host = "c.com"}, 5));
  rules.push_back(raw_rule("nine", "plain_network_request", "allow", {.host = "d.com"}, 9));
  rules.push_back(raw_rule("none", "plain_network_request", "allow", {.host = "e.com"}));
  const auto snapshot = compile_snapshot(std::move(rules), allow_defaults());
  ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
  EXPECT_EQ(snapshot->created_at("five"), 5);
  EXPECT_EQ(snapshot->created_at("nine"), 9);
  EXPECT_EQ(snapshot->created_at("none"), std::nullopt);
}

// The conflict check, written as the obvious quadratic comparison with every
// accepted rule of the same kind in acceptance order.
std::optional<S::ConflictingRules> reference_conflict(const std::vector<RawPolicyRule>& rules) {
  std::vector<PolicyRule> accepted;
  for (const RawPolicyRule& raw : rules) {
    // The parse results are dereferenced unchecked, so callers must pass known effect and kind
    // texts. Rules are normalised before comparison, as "Foo_Bar" and "foo.bar" have to count as
    // equal.
    PolicyRule rule = PolicyRule{raw.id, raw.matches, *parse_policy_effect(raw.effect),
                                 *parse_request_kind(raw.request_kind)}
                          .normalized();
    // Accepted rules with equal kind and matches share one effect, since the first contradiction
    // returns. Scanning from the front therefore yields the earliest equal rule, the one the
    // compiler must name.
    for (const PolicyRule& earlier : accepted) {
      if (earlier.request_kind == rule.request_kind && earlier.matches == rule.matches &&
          earlier.effect != rule.effect) {
        return S::ConflictingRules{earlier.id, rule.id};
      }
    }
    // The rule is added after the scan, so it is compared with its predecessors and never with
    // itself.
    accepted.push_back(std::move(rule));
  }
  return std::nullopt;
}

// Random rules over small pools with values that collide after
// normalisation; the hashed check must agree with the reference.
TEST(CompileSnapshot, ConflictDetectionAgreesWithReference) {
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE("replay with --gtest_random_seed=" + std::to_string(seed));
  std::mt19937 random(static_cast<unsigned>(seed));
  // The pools mix texts that must collide with texts that must not. The two "com.a.app" spellings
  // stay distinct because apps are not normalised, and an absent server differs from an empty one.
  // "My Server" equals "my.server", and the first three tools all become "foo.bar".
  const std::vector<std::optional<std::string>> apps = {std::nullopt, "com.a.app", "com.A.app"};
  const std::vector<std::optional<std::string>> servers = {std::nullopt, "", "My Server", "my.server",
                                                           "other"};
  const std::vector<std::string> tools = {"Foo_Bar", "foo.bar", "foo bar", "foo.baz", "x.y"};
  const auto pick = [&](const auto& pool) { return pool[random() % pool.size()]; };
  int conflicts = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<RawPolicyRule> rules;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      // Three in four rules are tool calls on average; the rest are tool list rules, so that two
      // kinds share one input and must not clash with each other.
      const bool call = random() % 4 != 0;
      MatchFields fields{.app = pick(apps)};
      if (call) {
        fields.mcp_server = pick(servers);
        fields.mcp_tool = pick(tools);
      } else if (!fields.app) {
        // A tool list rule without an app would have no match at all and be refused for its form.
        // Filling one in keeps every generated rule valid, which leaves a conflict as the only
        // reason for an error.
        fields.app = "com.b.app";
      }
      rules.push_back(raw_rule("r" + std::to_string(i), call ? "mcp_tools_call" : "mcp_tools_list",
                               random() % 2 ? "allow" : "block", std::move(fields)));
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const std::optional<S::ConflictingRules> expected = reference_conflict(rules);
    // The rules are passed as a copy because their number is needed again below.
    const auto snapshot = compile_snapshot(rules, allow_defaults());
    if (expected) {
      ++conflicts;
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error(), validation(*expected)) << debug_string(snapshot.error());
    } else {
      ASSERT_TRUE(snapshot.has_value()) << debug_string(snapshot.error());
      EXPECT_EQ(snapshot->rules(RequestKind::McpToolsCall).size() +
                    snapshot->rules(RequestKind::McpToolsList).size(),
                rules.size());
    }
  }
  // The pools are small enough for both outcomes to occur often.
  EXPECT_GT(conflicts, 30);
  // Of 300 rounds, 31 to 269 must contain a conflict. Outside that range one of the two branches
  // would hardly be tested, and agreement would mean little.
  EXPECT_LT(conflicts, 270);
}

// Many distinct rules with one conflict at the very end: found, and named
// with the right pair (a quadratic check would also pass, but slowly; the
// benchmark shows the scaling).
TEST(CompileSnapshot, ConflictFoundAmongManyRules) {
  std::vector<RawPolicyRule> rules;
  for (int i = 0; i < 20000; ++i) {
    rules.push_back(raw_rule("r" + std::to_string(i), "plain_network_request", "allow",
                             {.host = "h" + std::to_string(i) + ".example.com"}));
  }
  // The loop gives each rule its own host, so "h123.example.com" occurs once before this rule, in
  // "r123", and the effects differ.
  rules.push_back(raw_rule("late", "plain_network_request", "block", {.host = "h123.example.com"}));
  const auto snapshot = compile_snapshot(std::move(rules), allow_defaults());
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error(), validation(S::ConflictingRules{"r123", "late"}));
}

// Rule texts come from the database as arbitrary bytes: truncated UTF-8,
// separators, white space of every width. Whatever they hold, compilation
// ends in a snapshot whose rules all satisfy the checks, or in an error that
// renders; never in a crash (the tests run under ASan and UBSan).
TEST(CompileSnapshot, ArbitraryBytesEndInSnapshotOrError) {
  const int seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE("replay with --gtest_random_seed=" + std::to_string(seed));
  std::mt19937 random(static_cast<unsigned>(seed));
  // The last entry uses the count constructor: a literal "\0" would be read as a C string and give
  // an empty text instead of one zero byte.
  const std::vector<std::string> atoms = {"a",
                                          "Z",
                                          "9",
                                          ".",
                                          "-",
                                          "_",
                                          ":",
                                          " ",
                                          "*",
                                          "/",
                                          "\t",
                                          "\xC2",
                                          "\xE3\x80\x80",
                                          "\xE3\x80",
                                          "\xF0\x9F\x98\x80",
                                          "\xFF",
                                          "\xC3\xA9",
                                          "\xC2\x85",
                                          "\xED\xA0\x80",
                                          std::string(1, '\0')};
  // The last kind is a known name with a stray byte behind it, so it fails conversion and its
  // bytes reach the error text that is rendered below.
  const std::vector<std::string> kinds = {"plain_network_request", "mcp_initialize",   "mcp_tools_list",
                                          "mcp_tools_call",        "native_tool_call", "mcp_tools_call\xC2"};
  const auto text = [&] {
    std::string out;
    // Joins zero to six atoms, so the text can be empty and can break off in the middle of a
    // character.
    for (unsigned n = random() % 7; n > 0; --n) out += atoms[random() % atoms.size()];
    return out;
  };
  // Absent, valid, or arbitrary, so that both outcomes occur often.
  const auto maybe_text = [&](D dimension) -> std::optional<std::string> {
    // About a quarter of the values are arbitrary, a quarter start with a valid value, and half
    // are absent. Half of the valid ones get a random tail, which may itself be empty.
    switch (random() % 4) {
      case 0:
        return text();
      case 1:
        return valid_value(dimension) + (random() % 2 ? text() : "");
      default:
        return std::nullopt;
    }
  };
  int compiled = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<RawPolicyRule> rules;
    for (unsigned n = 1 + random() % 3; n > 0; --n) {
      // The match fields are given by position and rely on their declaration order: app, host,
      // server, tool, native tool. About one effect in nine is a text that does not parse, and the
      // others are "allow", so no conflict arises and errors come from the texts and forms.
      rules.push_back(raw_rule(text(), kinds[random() % kinds.size()], random() % 9 ? "allow" : "block\xC2",
                               {maybe_text(D::App), maybe_text(D::Host), maybe_text(D::McpServer),
                                maybe_text(D::McpTool), maybe_text(D::NativeTool)}));
    }
    // The count is taken before the rules are moved away; afterwards the vector can no longer be
    // relied on for it.
    const std::size_t count = rules.size();
    const auto snapshot = compile_snapshot(std::move(rules), allow_defaults());
    if (!snapshot) {
      EXPECT_FALSE(debug_string(snapshot.error()).empty());
      continue;
    }
    ++compiled;
    std::size_t total = 0;
    for (const RequestKind kind : kRequestKinds) {
      for (const PolicyRule& rule : snapshot->rules(kind)) {
        // A compiled rule must still pass the checks when they are repeated on the stored values,
        // and normalising it again must change nothing.
        EXPECT_TRUE(is_allowed_match_form(kind, rule.matches.dimensions()));
        EXPECT_EQ(rule.matches.invalid_identity(), std::nullopt);
        EXPECT_EQ(rule.normalized(), rule);
        ++total;
      }
    }
    EXPECT_EQ(total, count);
    // The export must hold as many rules as went in, so none is lost on the way back out either.
    EXPECT_EQ(snapshot->export_snapshot().rules.size(), count);
  }
  // Guards against a run in which nearly every input is refused and the checks on compiled rules
  // are never reached.
  EXPECT_GT(compiled, 10);
}

}  // namespace
}  // namespace taviscor::policy_engine
