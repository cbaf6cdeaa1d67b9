#include "taviscor/desktop/telemetry/policy_inventory.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/testing/migrated_store.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

PolicyInventoryRow row(std::string kind, std::string effect, std::string key,
                       std::optional<std::string> scope_kind = std::nullopt,
                       std::optional<std::string> scope_key = std::nullopt) {
  // The record holds scope_key before scope_kind, the reverse of this helper's parameters. Both
  // have the same type, so a swap here would compile and go unnoticed.
  return {std::move(kind), std::move(effect), std::move(key), std::move(scope_key), std::move(scope_kind)};
}

TEST(PolicyInventoryTest, CountsEachKindKeyAndEffectOnceAndScopedRulesNowhere) {
  // Seven rows survive: Safari once, example.com for block and again for allow, github,
  // github.create_issue, shell.exec and example.net. Blocked hosts are example.com and
  // example.net, which makes 2. The one mcp_tool row is an allow, so it adds to the active count
  // and leaves the blocked tools at 0.
  const PolicyInventoryPayload counts = count_policy_inventory({
      row("app", "block", "com.apple.Safari"),
      row("app", "block", "com.apple.Safari"),  // a duplicate counts once
      row("host", "block", "example.com"),
      row("host", "allow", "example.com"),  // the same key, the other effect: counted again
      row("mcp_server", "block", "github"), row("mcp_tool", "allow", "github.create_issue"),
      row("native_tool", "block", "shell.exec"),
      row("host", "block", "example.org", "app", "com.apple.Safari"),  // scoped
      row("host", "block", "example.net", "app", std::nullopt),        // half a scope is no scope
      row("widget", "block", "w"),                                     // unknown kind
      row("app", "deny", "com.apple.Mail"),                            // unknown effect
  });
  EXPECT_EQ(to_json(counts), to_json(PolicyInventoryPayload{.active_policy_count = 7,
                                                            .blocked_apps_count = 1,
                                                            .blocked_hosts_count = 2,
                                                            .blocked_mcp_servers_count = 1,
                                                            .blocked_mcp_tools_count = 0,
                                                            .blocked_native_tools_count = 1}));
}

// The store's query, and the hook sending the event to the stand-in service.
struct PolicyInventoryStoreTest : ::testing::Test {
  std::string dir = ::taviscor::testing::make_temp_dir("inventory");
  std::optional<store::TaviscorStore> store;

  // A fatal failure here keeps the test body from running, so the tests may dereference the store
  // without a check of their own.
  void SetUp() override {
    const fs::path db = fs::path(dir) / "taviscor.db";
    auto connected = store::testing::open_migrated_store(db);
    ASSERT_TRUE(connected.has_value()) << connected.error().detail;
    store = std::move(*connected);
  }
  // A failed assertion leaves just this helper. The test body goes on, with the failure already
  // recorded.
  void sql(const std::string& statement) {
    auto done = store::execute_pooled(*store, statement);
    ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().detail;
  }
};

TEST_F(PolicyInventoryStoreTest, OnlyEnabledRulesWithAKnownRegistryItemAreCounted) {
  // The rules below name an item by registry_key alone. Its kind, host or app, comes from these
  // rows.
  sql("INSERT INTO registries (id, kind, key, created_at, updated_at) VALUES ('R1', 'host', 'example.com', "
      "1, 1), "
      "('R2', 'app', 'com.apple.Safari', 1, 1)");
  // A set with enabled = 0, for rule D to belong to.
  sql("INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) VALUES "
      "('OFF', 'Off', 5, 0, 'global', 1, 1)");
  // A and B count. C names a key with no registry row, D sits in the disabled set, E has
  // unreadable match_json and F is scoped. The test does not insert the 01default set, so it
  // relies on the migrated store to hold it enabled.
  sql("INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
      "VALUES "
      "('A', '01default000000000000000000', 0, 'block', '{\"registry_key\":\"example.com\"}', 1, 1), "
      "('B', '01default000000000000000000', 0, 'allow', '{\"registry_key\":\"com.apple.Safari\"}', 1, 1), "
      "('C', '01default000000000000000000', 0, 'block', '{\"registry_key\":\"unknown.example\"}', 1, 1), "
      "('D', 'OFF', 0, 'block', '{\"registry_key\":\"com.apple.Safari\"}', 1, 1), "
      "('E', '01default000000000000000000', 0, 'block', 'not json', 1, 1), "
      "('F', '01default000000000000000000', 0, 'block', "
      "'{\"registry_key\":\"example.com\",\"scope_key\":\"com.apple.Safari\",\"scope_kind\":\"app\"}', 1, "
      "1)");
  const PolicyInventoryPayload counts = read_policy_inventory(store);
  // A and B are active, but B is an allow rule, so Safari does not appear among the blocked apps.
  EXPECT_EQ(counts.active_policy_count, 2u);
  EXPECT_EQ(counts.blocked_hosts_count, 1u);
  EXPECT_EQ(counts.blocked_apps_count, 0u);
  // Without a store the result is all zeros, not an error.
  EXPECT_EQ(to_json(read_policy_inventory(std::nullopt)), to_json(PolicyInventoryPayload{}));
}

TEST_F(PolicyInventoryStoreTest, TheHookSendsOnePolicyInventoryEventInTheBackground) {
  sql("INSERT INTO registries (id, kind, key, created_at, updated_at) VALUES ('R1', 'mcp_tool', "
      "'github.create_issue', 1, 1)");
  sql("INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
      "VALUES "
      "('A', '01default000000000000000000', 0, 'block', '{\"registry_key\":\"github.create_issue\"}', 1, 1)");
  ::taviscor::testing::TelemetryServiceStandIn service(dir);
  const fs::path state = fs::path(dir) / "telemetry";
  // The send path takes its token from this record and drops events silently when there is none,
  // so it has to exist before the job runs.
  ASSERT_TRUE(FileTelemetryRegistrationStore(platform::default_env(), state)
                  .save_registration({"0f8fad5b-d9cb-469f-a165-70867728950e", "personal", "anonymous",
                                      std::nullopt, "token-9"})
                  .has_value());
  std::vector<std::string> errors;
  TelemetryContext context;
  context.env = &platform::default_env();
  context.base_url = service.base_url();
  context.disabled = [] { return false; };
  context.state_dir = [state]() -> std::expected<fs::path, std::string> { return state; };
  context.edition_code = "personal";
  context.log_info = [](std::string_view) {};
  // Holds a reference to errors, so the job must run before this test returns.
  context.log_error = [&](std::string_view line) { errors.emplace_back(line); };

  // Collects the jobs in place of a thread pool. The test decides when the work runs and can look
  // at the service before and after.
  std::vector<std::function<void()>> background;
  policy_inventory_changed(context, store,
                           [&](std::function<void()> job) { background.push_back(std::move(job)); });
  ASSERT_EQ(background.size(), 1u);  // returned at once, the work handed on
  EXPECT_TRUE(service.records("/telemetry").empty());
  background[0]();
  EXPECT_THAT(errors, ::testing::IsEmpty());

  const auto sends = service.records("/telemetry");
  ASSERT_EQ(sends.size(), 1u);
  // Binds into sends, which has to stay alive and unchanged for the checks below.
  const json& events = sends[0]["json"]["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "policy_inventory");
  EXPECT_EQ(events[0]["payload"], (json{{"active_policy_count", 1},
                                        {"blocked_apps_count", 0},
                                        {"blocked_hosts_count", 0},
                                        {"blocked_mcp_servers_count", 0},
                                        {"blocked_mcp_tools_count", 1},
                                        {"blocked_native_tools_count", 0}}));
}

}  // namespace
}  // namespace taviscor::desktop::telemetry
