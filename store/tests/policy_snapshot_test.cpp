/*
 * Stores policy rules in a migrated database and checks the snapshot that
 * build_policy_engine_snapshot makes of them, or the error it gives. The fixture seeds rule sets
 * and registry items. Its add goes through the repository, while add_raw and raw connections write
 * rows the repository would not produce. A stored rule has one of two match forms: one names its
 * request_kind, the other names a registry key whose item kind decides the request kind. The first
 * test compares the result with the same rules written by hand and compiled by the engine, and the
 * later ones take the failures and the conversion of a single row.
 */
#include <gtest/gtest.h>

#include "migrated_store.hpp"
#include "store_test_support.hpp"
#include "taviscor/policy_engine/error.hpp"
#include "taviscor/policy_engine/snapshot.hpp"
#include "taviscor/store/repos/policy.hpp"
#include "taviscor/store/repos/registry.hpp"

namespace taviscor::store {
namespace {

namespace pe = policy_engine;
using testing::exec;
using testing::raw_connection;

// Tests share this seeded data, so a change to the sets or registry items below can alter the
// expected results of several of them.
class PolicySnapshotTest : public testing::MigratedStoreTest {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    auto c = raw_connection(file());
    // set-off has the higher priority number, 100 against 10, so a build that ignored the enabled
    // flag would meet its rule. The base set-up has to come first because these inserts need the
    // tables to exist.
    exec(c,
         "INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) VALUES "
         "('set-hi', 'High', 10, 1, 'global', 1, 1), ('set-off', 'Off', 100, 0, 'global', 1, 1)");
    // A registry-form rule finds its kind through one of these items. The agent item is there to
    // be found and then refused: its key is known, but its kind has no request kind to map to.
    for (const auto& [kind, key] : std::vector<std::pair<std::string, std::string>>{
             {"app", "com.example.app"},
             {"host", "api.example.com"},
             {"mcp_server", "tracker"},
             {"mcp_tool", "tracker.create_issue"},
             {"native_tool", "shell.exec"},
             {"agent", "peer.agent"},
         }) {
      ASSERT_TRUE(RegistryRepo(store()).upsert({.kind = kind, .key = key, .updated_at = 1}).has_value());
    }
  }

  PolicyRepo repo() const { return PolicyRepo(store()); }

  // A new rule gets updated_at as its created_at too, which is why the expected rules further down
  // carry the same number. The match text must be valid JSON, since parse throws otherwise;
  // malformed text has to go through add_raw. A failed assertion here leaves this helper, not the
  // calling test.
  void add(const char* id, const char* set, std::int64_t priority, std::int64_t updated_at,
           const char* effect, const char* match) {
    auto stored = repo().upsert_rule({.id = id,
                                      .policy_set_id = set,
                                      .priority = priority,
                                      .effect = effect,
                                      .match_json = nlohmann::json::parse(match),
                                      .updated_at = updated_at});
    ASSERT_TRUE(stored.has_value()) << stored.error().detail;
  }

  // A row written behind the repository's back (foreign keys off).
  void add_raw(const char* id, const char* set, const char* match_json) {
    auto c = raw_connection(file());
    // The match text is bound as it stands, without parsing, so it can be something that is not
    // JSON. Priority is fixed at 0 and both times at 1.
    auto done = c.execute(
        "INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
        "VALUES (?1, ?2, 0, 'allow', ?3, 1, 1)",
        id, set, match_json);
    ASSERT_TRUE(done.has_value()) << done.error().detail;
  }

  static pe::RawPolicyRule raw(const char* id, const char* kind, const char* effect, std::int64_t created_at,
                               pe::MatchFields matches) {
    // Designated initialisers must follow the order in which the members are declared, here and in
    // the MatchFields values of the tests.
    return {.created_at = created_at,
            .id = id,
            .request_kind = kind,
            .effect = effect,
            .matches = std::move(matches)};
  }
};

// The enabled sets' rules in the query order (set priority, rule priority,
// updated_at descending, id ascending), read from both match forms, give
// exactly what the engine compiles from the same rules by hand.
TEST_F(PolicySnapshotTest, PayloadIsTheEngineExportOfTheOrderedRules) {
  // hi-1 is newer than hi-2 (100 against 50) but has the lower rule priority (1 against 5), so
  // hi-2 must come out first: priority is compared before time.
  add("hi-1", "set-hi", 1, 100, "block",
      R"({"request_kind":"plain_network_request","host":"api.example.com","app":"com.example.app"})");
  add("hi-2", "set-hi", 5, 50, "allow", R"({"registry_key":"api.example.com","registry_kind":"host"})");
  // These rules tie on priority 0 and are added out of order, so insertion order cannot pass for
  // the right one. Newest first puts lo-c (400) at the front and lo-d (10) at the end; the four at
  // 300 fall back to their ids: lo-a, lo-b, lo-e, lo-f.
  add("lo-b", "01default000000000000000000", 0, 300, "block", R"({"registry_key":"tracker.create_issue"})");
  add("lo-a", "01default000000000000000000", 0, 300, "allow", R"({"registry_key":"tracker"})");
  add("lo-c", "01default000000000000000000", 0, 400, "block", R"({"registry_key":"shell.exec"})");
  add("lo-f", "01default000000000000000000", 0, 300, "allow",
      R"({"request_kind":"plain_network_request","host":"f.example.com"})");
  add("lo-e", "01default000000000000000000", 0, 300, "allow",
      R"({"request_kind":"plain_network_request","host":"e.example.com"})");
  // The app scope adds a second condition to the host item, giving the same matches and effect as
  // hi-1. Both rules stay in the snapshot; equal rules are not merged.
  add("lo-d", "01default000000000000000000", 0, 10, "block",
      R"({"registry_key":"api.example.com","scope_kind":"app","scope_key":"com.example.app"})");
  // Never read: a disabled set, and a rule whose set row is missing. Either
  // would fail the build if it were.
  add("off-1", "set-off", 0, 1, "allow", R"({"registry_key":"nobody"})");
  add_raw("orphan-1", "no-such-set", R"({"registry_key":"nobody"})");
  ASSERT_TRUE(repo().upsert_default("mcp_tools_call", "default_block", 1).has_value());

  auto payload = repo().build_policy_engine_snapshot();
  ASSERT_TRUE(payload.has_value()) << payload.error().detail;

  // The values go by position, one for each request kind. The fourth is mcp_tools_call, the
  // default changed above; the other four are what the migrated store starts with.
  pe::RawPolicyDefaults defaults{"default_allow", "default_allow", "default_allow", "default_block",
                                 "default_allow"};
  // Query order, before the engine groups by kind. The registry forms are already resolved here:
  // lo-c names shell.exec, a native_tool item, and so becomes a native_tool_call rule matching on
  // native_tool.
  std::vector<pe::RawPolicyRule> expected_rules = {
      raw("hi-2", "plain_network_request", "allow", 50, {.host = "api.example.com"}),
      raw("hi-1", "plain_network_request", "block", 100,
          {.app = "com.example.app", .host = "api.example.com"}),
      raw("lo-c", "native_tool_call", "block", 400, {.native_tool = "shell.exec"}),
      raw("lo-a", "mcp_initialize", "allow", 300, {.mcp_server = "tracker"}),
      raw("lo-b", "mcp_tools_call", "block", 300, {.mcp_tool = "tracker.create_issue"}),
      raw("lo-e", "plain_network_request", "allow", 300, {.host = "e.example.com"}),
      raw("lo-f", "plain_network_request", "allow", 300, {.host = "f.example.com"}),
      raw("lo-d", "plain_network_request", "block", 10,
          {.app = "com.example.app", .host = "api.example.com"}),
  };
  auto compiled = pe::compile_snapshot(expected_rules, defaults);
  ASSERT_TRUE(compiled.has_value()) << pe::debug_string(compiled.error());
  const pe::ExportedSnapshot exported = compiled->export_snapshot();
  EXPECT_EQ(*payload, policy_engine_snapshot_payload(exported));
  // A plain json object sorts its keys, so this comparison ignores the order in which fields were
  // written. The ordered_json texts on the next line also pin that order.
  EXPECT_EQ(nlohmann::json(*payload), nlohmann::json(exported));
  EXPECT_EQ(nlohmann::ordered_json(*payload).dump(), nlohmann::ordered_json(exported).dump());

  // Grouped by request kind in kind order, query order within a kind.
  std::vector<std::string> ids;
  // lo-c is third in query order but last here, because native_tool_call comes after the other
  // kinds present. Within plain_network_request the query order hi-2, hi-1, lo-e, lo-f, lo-d is
  // unchanged.
  for (const auto& r : payload->rules) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"hi-2", "hi-1", "lo-e", "lo-f", "lo-d", "lo-a", "lo-b", "lo-c"}));
  EXPECT_EQ(payload->rules[0].created_at, 50);
  // Index 6 is lo-b. The underscore of create_issue comes back as a dot, so an exported name can
  // differ from the stored one.
  EXPECT_EQ(payload->rules[6].matches.mcp_tool, "tracker.create.issue");  // normalised by the engine
  EXPECT_EQ(payload->schema_version, 1u);
  ASSERT_EQ(payload->defaults.size(), 5u);
  EXPECT_EQ(payload->defaults[3].request_kind, "mcp_tools_call");
  EXPECT_EQ(payload->defaults[3].effect, "default_block");
}

// The repository stores each of these rules without complaint, even one with the effect "maybe" or
// an unknown registry key; the error appears when the snapshot is built. One bad rule fails the
// whole build instead of being skipped. The message is the same for all cases, so the detail is
// what tells them apart.
TEST_F(PolicySnapshotTest, RulesThatCannotBeBuilt) {
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> rules;  // (effect, match) in query order
    StoreErrorKind kind;
    std::string detail;
  } cases[] = {
      {"unknown registry key",
       {{"allow", R"({"registry_key":"nobody"})"}},
       StoreErrorKind::policy_snapshot,
       "legacy policy rule references unknown registry key nobody"},
      {"no registry key",
       {{"allow", R"({"scope_key":"x","scope_kind":"app"})"}},
       StoreErrorKind::policy_snapshot,
       "legacy policy rule is missing registry_key"},
      {"empty object",
       {{"allow", "{}"}},
       StoreErrorKind::policy_snapshot,
       "legacy policy rule is missing registry_key"},
      {"registry key not a text",
       {{"allow", R"({"registry_key":5})"}},
       StoreErrorKind::policy_snapshot,
       "legacy policy rule is missing registry_key"},
      {"not an object",
       {{"allow", "[1,2]"}},
       StoreErrorKind::policy_snapshot,
       "legacy policy rule is missing registry_key"},
      {"unsupported item kind",
       {{"allow", R"({"registry_key":"peer.agent"})"}},
       StoreErrorKind::policy_snapshot,
       "unsupported registry kind agent"},
      {"unsupported scope kind",
       {{"allow", R"({"registry_key":"api.example.com","scope_kind":"agent","scope_key":"x"})"}},
       StoreErrorKind::policy_snapshot,
       "unsupported registry kind agent"},
      {"conflicting pair",
       {{"allow", R"({"registry_key":"api.example.com"})"},
        {"block", R"({"request_kind":"plain_network_request","host":"api.example.com"})"}},
       StoreErrorKind::policy_snapshot,
       "Snapshot { source: ConflictingRules { first_rule_id: \"r0\", second_rule_id: \"r1\" } }"},
      {"unknown effect",
       {{"maybe", R"({"registry_key":"api.example.com"})"}},
       StoreErrorKind::policy_snapshot,
       "UnknownPolicyEffect { rule_id: \"r0\", value: \"maybe\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = raw_connection(file());
    // The cases share one database, so rules left by the case before would spoil the next.
    exec(conn, "DELETE FROM policy_rules");
    std::int64_t updated_at = 1000;
    int n = 0;
    for (const auto& [effect, match] : c.rules) {
      // The time counts down because newer rules come first: r0 gets 1000 and r1 gets 999, which
      // keeps the listed order. The conflict case depends on this, as its detail names r0 as the
      // first rule and r1 as the second.
      add(("r" + std::to_string(n++)).c_str(), "set-hi", 0, updated_at--, effect, match);
    }
    auto built = repo().build_policy_engine_snapshot();
    // This has to end the test on failure, because error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, c.kind);
    EXPECT_EQ(built.error().message(), "policy engine snapshot build failed");
    EXPECT_EQ(built.error().detail, c.detail);
  }
}

TEST_F(PolicySnapshotTest, StoredMatchThatIsNotJson) {
  // Text that cannot be parsed is reported as a serialization error, unlike JSON of the wrong
  // shape such as [1,2], which is a policy_snapshot error.
  add_raw("bad", "set-hi", "{not json");
  auto built = repo().build_policy_engine_snapshot();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, StoreErrorKind::serialization);
  EXPECT_EQ(built.error().message(), "serialization error");
}

// A kind without a stored default reaches the engine as "", which it refuses.
TEST_F(PolicySnapshotTest, MissingDefaultRowGivesTheEngineAnEmptyEffect) {
  auto c = raw_connection(file());
  // No rules are stored in this test, so the missing default alone is enough to stop the build.
  exec(c, "DELETE FROM policy_defaults WHERE request_kind = 'native_tool_call'");
  auto built = repo().build_policy_engine_snapshot();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, StoreErrorKind::policy_snapshot);
  EXPECT_EQ(built.error().detail, "UnknownDefaultEffect { request_kind: NativeToolCall, value: \"\" }");
}

// One row of the rule query, turned into the engine's input.
TEST_F(PolicySnapshotTest, RawRuleFromRow) {
  // The registry kind is given by the case and not looked up. A scope without a text key is
  // ignored, not refused. The scope is applied after the item, so with both of kind host,
  // h.example.com is overwritten by g.example.com. In the request-kind form registry_key and
  // registry_kind have no effect, and the numeric app is dropped while mcp_server stays.
  const struct {
    const char* name;
    const char* match;
    std::optional<std::string> registry_kind;
    std::string request_kind;
    pe::MatchFields matches;
  } cases[] = {
      {"host item scoped to an app",
       R"({"registry_key":"h.example.com","scope_kind":"app","scope_key":"com.a"})",
       "host",
       "plain_network_request",
       {.app = "com.a", .host = "h.example.com"}},
      {"scope kind without key",
       R"({"registry_key":"h.example.com","scope_kind":"app"})",
       "host",
       "plain_network_request",
       {.host = "h.example.com"}},
      {"scope key not a text",
       R"({"registry_key":"h.example.com","scope_kind":"app","scope_key":3})",
       "host",
       "plain_network_request",
       {.host = "h.example.com"}},
      {"scope of the item's own kind replaces it",
       R"({"registry_key":"h.example.com","scope_kind":"host","scope_key":"g.example.com"})",
       "host",
       "plain_network_request",
       {.host = "g.example.com"}},
      {"tool server", R"({"registry_key":"srv"})", "mcp_server", "mcp_initialize", {.mcp_server = "srv"}},
      {"request-kind form with a numeric app",
       R"({"request_kind":"mcp_tools_list","app":7,"mcp_server":"srv","registry_key":"x"})",
       "app",
       "mcp_tools_list",
       {.mcp_server = "srv"}},
      {"request_kind null is registry form",
       R"({"request_kind":null,"registry_key":"t"})",
       "mcp_tool",
       "mcp_tools_call",
       {.mcp_tool = "t"}},
  };
  auto conn = store().acquire();
  ASSERT_TRUE(conn.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row of constants replaces the real query. The aliases matter, since the row's columns are
    // read by name.
    auto statement = (*conn)->prepare(
        "SELECT 'rule-1' AS id, 'block' AS effect, 1234 AS created_at, ?1 AS match_json, ?2 AS "
        "registry_kind");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind_all(std::string(c.match), c.registry_kind).has_value());
    // value_or(false) makes a failed step and a missing row both count as failure.
    ASSERT_TRUE(statement->step().value_or(false));
    auto rule = raw_policy_rule_from_row(statement->row());
    ASSERT_TRUE(rule.has_value()) << rule.error().detail;
    EXPECT_EQ(*rule, raw("rule-1", c.request_kind.c_str(), "block", 1234, c.matches));
  }
}

// Kinds are compared with regard to case, so "App" is not "app". The app already set must survive
// the failed call.
TEST(ApplyLegacyRegistryMatch, UnsupportedKindLeavesMatchesAlone) {
  pe::MatchFields matches{.app = "com.a"};
  auto applied = apply_legacy_registry_match(matches, "App", "x");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().detail, "unsupported registry kind App");
  EXPECT_EQ(matches, (pe::MatchFields{.app = "com.a"}));
}

}  // namespace
}  // namespace taviscor::store
