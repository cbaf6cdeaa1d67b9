#include "taviscor/store/repos/policy.hpp"

#include <gtest/gtest.h>

#include "migrated_store.hpp"
#include "store_test_support.hpp"
#include "taviscor/store/repos/registry.hpp"

namespace taviscor::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_rows;
using testing::raw_connection;

class PolicyRepoTest : public testing::MigratedStoreTest {
 protected:
  void SetUp() override {
    MigratedStoreTest::SetUp();
    auto c = raw_connection(file());
    exec(c,
         "INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) "
         "VALUES ('set-2', 'Team', 5, 1, 'global', 1, 1)");
  }

  PolicyRepo repo() const { return PolicyRepo(store()); }

  static UpsertPolicyRule rule(std::string set, const char* match, std::int64_t updated_at,
                               std::string effect = "allow") {
    return {.policy_set_id = std::move(set),
            .priority = 0,
            .effect = std::move(effect),
            .match_json = nlohmann::json::parse(match),
            .updated_at = updated_at};
  }

  std::int64_t count(const char* sql) {
    auto c = raw_connection(file());
    return query_int(c, sql);
  }
};

// Without an id, the set and the canonical match text name the rule: the
// second write updates it in place and keeps its creation time.
TEST_F(PolicyRepoTest, SameMatchInOneSetIsOneRule) {
  auto first = repo().upsert_rule(rule("set-2", R"({"registry_kind": "app", "registry_key": "com.a"})", 100));
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_EQ(first->id.size(), 26u);
  EXPECT_EQ(first->match_json, R"({"registry_key":"com.a","registry_kind":"app"})");
  EXPECT_EQ(first->condition_json, std::nullopt);
  EXPECT_EQ(first->created_at, 100);

  UpsertPolicyRule again =
      rule("set-2", "{ \"registry_key\" : \"com.a\" ,\n \"registry_kind\":\"app\" }", 200, "block");
  again.priority = 7;
  again.condition_json = nlohmann::json::parse(R"({"z": 1, "a": [true, null]})");
  auto second = repo().upsert_rule(again);
  ASSERT_TRUE(second.has_value()) << second.error().detail;
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->effect, "block");
  EXPECT_EQ(second->priority, 7);
  EXPECT_EQ(second->condition_json, R"({"a":[true,null],"z":1})");
  EXPECT_EQ(second->created_at, 100);
  EXPECT_EQ(second->updated_at, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM policy_rules"), 1);
}

TEST_F(PolicyRepoTest, WhichMatchesNameTheSameRule) {
  const struct {
    const char* name;
    const char* set_b;
    const char* match_a;
    const char* match_b;
    bool same;
  } cases[] = {
      {"white space and member order", "set-2", R"({"registry_key":"k","scope_kind":"app","scope_key":"s"})",
       R"({ "scope_key" : "s", "scope_kind" : "app", "registry_key" : "k" })", true},
      {"nested member order", "set-2", R"({"request_kind":"x","meta":{"y":1,"x":2}})",
       R"({"meta":{"x":2,"y":1},"request_kind":"x"})", true},
      {"1 and 1.0", "set-2", R"({"registry_key":"k","n":1})", R"({"registry_key":"k","n":1.0})", false},
      {"another set", kDefaultPolicySetId.data(), R"({"registry_key":"k"})", R"({"registry_key":"k"})",
       false},
      {"upper case sorts first", "set-2", R"({"b":1,"B":2,"a":3})", R"({"B":2,"a":3,"b":1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto c2 = raw_connection(file());
    exec(c2, "DELETE FROM policy_rules");
    auto a = repo().upsert_rule(rule("set-2", c.match_a, 1));
    auto b = repo().upsert_rule(rule(c.set_b, c.match_b, 2));
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->id == b->id, c.same);
    EXPECT_EQ(query_int(c2, "SELECT COUNT(*) FROM policy_rules"), c.same ? 1 : 2);
  }
  auto stored =
      repo().upsert_rule(rule("set-2", R"({"scope_kind":"app","registry_key":"h","scope_key":"k"})", 3));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->match_json, R"({"registry_key":"h","scope_key":"k","scope_kind":"app"})");
}

TEST_F(PolicyRepoTest, AGivenIdIsWrittenAndKeepsItsCreationTime) {
  UpsertPolicyRule input = rule("set-2", R"({"registry_key":"k"})", 10);
  input.id = "rule-x";
  ASSERT_TRUE(repo().upsert_rule(input).has_value());
  input.updated_at = 20;
  input.policy_set_id = std::string(kDefaultPolicySetId);
  input.match_json = nlohmann::json::parse(R"({"registry_key":"other"})");
  auto moved = repo().upsert_rule(input);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->id, "rule-x");
  EXPECT_EQ(moved->policy_set_id, kDefaultPolicySetId);
  EXPECT_EQ(moved->match_json, R"({"registry_key":"other"})");
  EXPECT_EQ(moved->created_at, 10);
  EXPECT_EQ(moved->updated_at, 20);

  auto missing = repo().get_rule_by_id("no-such-rule");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// A legacy decision is mirrored into one default-set rule that later
// decisions for the identifier update in place.
TEST_F(PolicyRepoTest, LegacyDecisionIsMirroredIntoTheDefaultSet) {
  auto blocked = repo().upsert({"com.example.app", "app", "block", 1000});
  ASSERT_TRUE(blocked.has_value()) << blocked.error().detail;
  EXPECT_EQ(blocked->identifier, "com.example.app");
  EXPECT_EQ(blocked->decision, "block");
  EXPECT_EQ(blocked->updated_at, "1000");
  ASSERT_TRUE(repo().upsert({"api.example.com", "host", "allow", 1500}).has_value());

  auto c = raw_connection(file());
  EXPECT_EQ(query_rows(c, "SELECT kind, key, display_name, created_at FROM registries ORDER BY key"),
            (std::vector<std::string>{"host|api.example.com|NULL|1500",
                                      "app|com.example.app|com.example.app|1000"}));
  const auto rules_after_block = query_rows(
      c,
      "SELECT id, policy_set_id, priority, effect, match_json, condition_json, created_at, updated_at "
      "FROM policy_rules WHERE match_json = '{\"registry_key\":\"com.example.app\"}'");
  ASSERT_EQ(rules_after_block.size(), 1u);
  const std::string rule_id = rules_after_block[0].substr(0, rules_after_block[0].find('|'));
  EXPECT_EQ(
      rules_after_block[0],
      rule_id + "|01default000000000000000000|0|block|{\"registry_key\":\"com.example.app\"}|NULL|1000|1000");

  auto allowed = repo().upsert({"com.example.app", "app", "allow", 2000});
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->decision, "allow");
  EXPECT_EQ(allowed->updated_at, "2000");
  EXPECT_EQ(query_rows(c,
                       "SELECT id, effect, created_at, updated_at FROM policy_rules "
                       "WHERE match_json = '{\"registry_key\":\"com.example.app\"}'"),
            std::vector<std::string>{rule_id + "|allow|1000|2000"});
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM policy_rules"), 2);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM registries"), 2);
}

TEST_F(PolicyRepoTest, LegacyDecisionKeepsWhatAlreadyExists) {
  ASSERT_TRUE(RegistryRepo(store())
                  .upsert({.kind = "mcp_server", .key = "tool.server", .updated_at = 5})
                  .has_value());
  auto c = raw_connection(file());
  exec(c, "UPDATE policy_sets SET enabled = 0, name = 'Renamed' WHERE id = '01default000000000000000000'");
  ASSERT_TRUE(repo().upsert({"tool.server", "app", "block", 1000}).has_value());
  EXPECT_EQ(query_rows(c, "SELECT kind, display_name, updated_at FROM registries WHERE key = 'tool.server'"),
            std::vector<std::string>{"mcp_server|NULL|5"});
  EXPECT_EQ(query_rows(c, "SELECT name, enabled FROM policy_sets WHERE id = '01default000000000000000000'"),
            std::vector<std::string>{"Renamed|0"});

  // A default set that was deleted is made again before the mirror.
  exec(c, "DELETE FROM policy_rules; DELETE FROM policy_sets WHERE id = '01default000000000000000000'");
  ASSERT_TRUE(repo().upsert({"tool.server", "app", "allow", 3000}).has_value());
  EXPECT_EQ(query_rows(c,
                       "SELECT name, priority, enabled, scope, created_at, updated_at FROM policy_sets "
                       "WHERE id = '01default000000000000000000'"),
            std::vector<std::string>{"Default|0|1|global|3000|3000"});
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM policy_rules"), 1);
}

// remove deletes every rule whose registry_key is the identifier, in any
// set and with any scope, and nothing else.
TEST_F(PolicyRepoTest, RemoveDeletesTheDecisionAndEveryRuleOfItsKey) {
  ASSERT_TRUE(repo().upsert({"com.a", "app", "block", 1000}).has_value());
  ASSERT_TRUE(
      repo()
          .upsert_rule(rule("set-2", R"({"registry_key":"com.a","scope_kind":"host","scope_key":"h"})", 1))
          .has_value());
  ASSERT_TRUE(
      repo()
          .upsert_rule(rule("set-2", R"({"registry_key":"h","scope_kind":"app","scope_key":"com.a"})", 1))
          .has_value());
  ASSERT_TRUE(repo().upsert_rule(rule("set-2", R"({"registry_key":"com.b"})", 1)).has_value());
  auto c = raw_connection(file());
  exec(c,
       "INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
       "VALUES ('broken', 'set-2', 0, 'allow', 'not json', 1, 1)");

  ASSERT_TRUE(repo().remove("com.a").has_value());
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM policy_decisions"), 0);
  EXPECT_EQ(query_rows(c, "SELECT match_json FROM policy_rules ORDER BY match_json"),
            (std::vector<std::string>{"not json", R"({"registry_key":"com.b"})",
                                      R"({"registry_key":"h","scope_key":"com.a","scope_kind":"app"})"}));
  EXPECT_TRUE(repo().remove("never.stored").has_value());
}

// Without the rule tables only the decisions are touched.
TEST_F(PolicyRepoTest, WithoutRuleTablesOnlyDecisionsChange) {
  auto c = raw_connection(file());
  exec(c, "DROP TABLE policy_rules");
  auto available = repo().phase_one_schema_available();
  ASSERT_TRUE(available.has_value());
  EXPECT_FALSE(*available);

  auto row = repo().upsert({"com.a", "app", "block", 1000});
  ASSERT_TRUE(row.has_value()) << row.error().detail;
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM registries"), 0);
  ASSERT_TRUE(repo().remove("com.a").has_value());
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM policy_decisions"), 0);
}

// Sorted by the text of updated_at: older date-time texts first, then the
// millisecond numbers newest first; ties by identifier.
TEST_F(PolicyRepoTest, ListSortsByTheTextOfUpdatedAt) {
  auto c = raw_connection(file());
  exec(c,
       "INSERT INTO policy_decisions (identifier, item_type, decision, updated_at) VALUES "
       "('old-b', 'app', 'block', '2024-01-02 03:04:05'), ('old-a', 'host', 'allow', '2024-01-02 03:04:05')");
  ASSERT_TRUE(repo().upsert({"new-1", "app", "allow", 1000}).has_value());
  ASSERT_TRUE(repo().upsert({"new-2", "app", "block", 2000}).has_value());
  auto rows = repo().list();
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  std::vector<std::string> seen;
  for (const auto& row : *rows) seen.push_back(row.identifier + "@" + row.updated_at);
  EXPECT_EQ(seen, (std::vector<std::string>{"old-a@2024-01-02 03:04:05", "old-b@2024-01-02 03:04:05",
                                            "new-2@2000", "new-1@1000"}));
}

TEST_F(PolicyRepoTest, DefaultsUpsertAndList) {
  auto row = repo().upsert_default("mcp_tools_call", "default_block", 500);
  ASSERT_TRUE(row.has_value()) << row.error().detail;
  EXPECT_EQ(row->request_kind, "mcp_tools_call");
  EXPECT_EQ(row->effect, "default_block");
  EXPECT_EQ(row->updated_at, 500);
  // Neither the kind nor the effect is judged here.
  ASSERT_TRUE(repo().upsert_default("a_new_kind", "whatever", 600).has_value());

  auto rows = repo().list_defaults();
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> seen;
  for (const auto& d : *rows) seen.push_back(d.request_kind + "=" + d.effect);
  EXPECT_EQ(seen, (std::vector<std::string>{"a_new_kind=whatever", "mcp_initialize=default_allow",
                                            "mcp_tools_call=default_block", "mcp_tools_list=default_allow",
                                            "native_tool_call=default_allow",
                                            "plain_network_request=default_allow"}));
}

// Rules of enabled sets whose registry_key names an item, in snapshot
// order; a match that is not JSON names nothing and fails nothing.
TEST_F(PolicyRepoTest, InventoryRowsAreTheEnabledRulesOfKnownItemsInSnapshotOrder) {
  auto c = raw_connection(file());
  exec(c,
       "INSERT INTO registries (id, kind, key, created_at, updated_at) VALUES ('R1', 'host', 'example.com', "
       "1, 1), "
       "('R2', 'app', 'com.apple.Safari', 1, 1);"
       "INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) VALUES "
       "('off', 'Off', 9, 0, 'global', 1, 1);"
       "INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
       "VALUES "
       "('A', 'set-2', 0, 'block', '{\"registry_key\":\"example.com\"}', 1, 1), "
       "('B', 'set-2', 3, 'allow', '{\"registry_key\":\"com.apple.Safari\"}', 1, 1), "
       "('C', 'set-2', 0, 'block', '{\"registry_key\":\"unknown.example\"}', 1, 1), "
       "('D', 'off', 0, 'block', '{\"registry_key\":\"com.apple.Safari\"}', 1, 1), "
       "('E', 'set-2', 0, 'block', 'not json', 1, 1), "
       "('F', 'set-2', 0, 'block', "
       "'{\"registry_key\":\"example.com\",\"scope_key\":\"com.apple.Safari\",\"scope_kind\":\"app\"}', 1, "
       "2)");
  auto rows = repo().list_inventory_rows();
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  const std::vector<PolicyInventoryRow> expected{
      {.kind = "app", .effect = "allow", .registry_key = "com.apple.Safari"},
      {.kind = "host",
       .effect = "block",
       .registry_key = "example.com",
       .scope_key = "com.apple.Safari",
       .scope_kind = "app"},
      {.kind = "host", .effect = "block", .registry_key = "example.com"},
  };
  EXPECT_EQ(*rows, expected);
}

TEST_F(PolicyRepoTest, ARuleIsDeletedAndASetSwitchedByItsId) {
  auto c = raw_connection(file());
  exec(c,
       "INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
       "VALUES "
       "('A', 'set-2', 0, 'block', '{\"registry_key\":\"a\"}', 1, 1), "
       "('B', 'set-2', 0, 'block', '{\"registry_key\":\"b\"}', 1, 1)");
  ASSERT_TRUE(repo().delete_rule("A").has_value());
  ASSERT_TRUE(repo().delete_rule("missing").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM policy_rules WHERE policy_set_id = 'set-2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM policy_rules WHERE id = 'B'"), 1);

  ASSERT_TRUE(repo().set_policy_set_enabled("set-2", false, 77).has_value());
  EXPECT_EQ(count("SELECT enabled FROM policy_sets WHERE id = 'set-2'"), 0);
  EXPECT_EQ(count("SELECT updated_at FROM policy_sets WHERE id = 'set-2'"), 77);
  ASSERT_TRUE(repo().set_policy_set_enabled("set-2", true, 78).has_value());
  EXPECT_EQ(count("SELECT enabled FROM policy_sets WHERE id = 'set-2'"), 1);
  ASSERT_TRUE(repo().set_policy_set_enabled("missing", true, 79).has_value());
}

}  // namespace
}  // namespace taviscor::store
