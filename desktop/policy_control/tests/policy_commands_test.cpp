/*
 * Calls the policy commands as plain functions on the fixture's store and judges them by their
 * answers, by the rows they leave and by three callbacks that the fixture records. A successful
 * change writes its rows and then publishes through the broadcast callback, which builds a frame
 * from that same store. A refused command must leave both the rows and the recordings as they
 * were. Starting rows come from fixture helpers or raw SQL, which can also store a policy that the
 * commands themselves would refuse.
 */
#include "taviscor/desktop/policy_control/policy_commands.hpp"

#include <vector>

#include "policy_store_fixture.hpp"
#include "taviscor/desktop/policy_control/snapshot_frame.hpp"
#include "taviscor/protocol/message_value.hpp"

namespace taviscor::desktop::policy_control {
namespace {

using Json = nlohmann::json;

class PolicyCommandsTest : public testing::PolicyStoreFixture {
 protected:
  // The base SetUp must run first, because the services are built from *store_. The callbacks
  // capture this and write to members of the fixture, so a test can inspect them after a command
  // returns.
  void SetUp() override {
    PolicyStoreFixture::SetUp();
    services_.emplace(PolicyCommandServices{.store = *store_});
    auto& services = *services_;
    // The real frame builder: a policy that cannot be built fails here as
    // it fails the server's broadcast.
    services.broadcast = [this]() -> std::expected<void, std::string> {
      auto frame = build_policy_engine_snapshot_frame(store_);
      if (!frame) return std::unexpected(frame.error());
      // The double dereference relies on store_ being set: the builder returns an empty optional
      // only when there is no store. A failed build returns above, so frames_ grows only on
      // successful publication.
      frames_.push_back(**frame);
      return {};
    };
    services.inventory_changed = [this] { ++inventory_calls_; };
    // The name arrives as a view, so it is copied into a string that can outlive the call.
    services.emit = [this](std::string_view name, Json payload) {
      events_.emplace_back(std::string(name), payload);
    };
  }

  using Command = CommandAnswer (*)(const PolicyCommandServices&, const platform::webview::CommandCall&);
  // Calls the command function directly, with a window made from a null pointer, so what a test
  // sees comes from the answer, the store and the callbacks.
  CommandAnswer run(Command command, std::string name, Json args) {
    platform::webview::CommandCall call{
        std::move(name), std::move(args), platform::webview::Window(nullptr, "main"), {}};
    return command(*services_, call);
  }
  // For commands that must succeed with a null answer. Name and args are copied into run, so the
  // failure message can still print them. A failed ASSERT here leaves this helper only; the
  // calling test goes on.
  void ok(Command command, std::string name, Json args) {
    auto answer = run(command, name, args);
    ASSERT_TRUE(answer.has_value()) << name << " " << args.dump() << ": " << answer.error();
    EXPECT_EQ(*answer, nullptr);
  }
  // The rules of the newest frame a sidecar got.
  Json sent_rules() {
    // Without a frame this yields a null JSON value, whose size is 0, so a size check fails
    // cleanly instead of reading back() of an empty vector.
    if (frames_.empty()) return nullptr;
    return (*protocol::decode_message_value(frames_.back()))["snapshot"]["rules"];
  }
  // What the tables hold, to show a refused command changed nothing.
  std::string tables() {
    // Joins five parts with slashes: the row counts of decisions, rules and registries, then the
    // effects of the defaults and the enabled flags of the sets. The last two list values because
    // a command can change them without adding or removing a row.
    return scalar(
        "SELECT (SELECT COUNT(*) FROM policy_decisions) || '/' || (SELECT COUNT(*) FROM policy_rules) || '/' "
        "|| (SELECT COUNT(*) FROM registries) || '/' || (SELECT group_concat(effect) FROM policy_defaults) "
        "|| '/' || (SELECT group_concat(enabled) FROM policy_sets) AS v");
  }

  // Optional because the services need a store, which is there only once the base SetUp has run.
  std::optional<PolicyCommandServices> services_;
  std::vector<std::string> frames_;
  std::vector<std::pair<std::string, Json>> events_;
  int inventory_calls_ = 0;
};

// Follows one identifier through the registry, the rule table and the published frame, then
// repeats the decision with the opposite effect to show that the rule is changed in place.
TEST_F(PolicyCommandsTest, ADecisionAddsItsItemAndMirrorRuleAndASecondOneChangesTheSameRule) {
  ok(set_policy_decision, "set_policy_decision",
     {{"identifier", "com.tinyspeck.slackmacgap"}, {"itemType", "app"}, {"decision", "block"}});
  EXPECT_EQ(
      scalar(
          "SELECT kind || '|' || display_name AS v FROM registries WHERE key = 'com.tinyspeck.slackmacgap'"),
      "app|com.tinyspeck.slackmacgap");
  // Kept so that the check after the second decision can tell an updated rule from one that was
  // deleted and inserted again.
  const std::string rule_id = scalar("SELECT id AS v FROM policy_rules");
  EXPECT_EQ(scalar("SELECT policy_set_id || '|' || effect || '|' || match_json AS v FROM policy_rules"),
            "01default000000000000000000|block|{\"registry_key\":\"com.tinyspeck.slackmacgap\"}");
  ASSERT_EQ(sent_rules().size(), 1u);
  EXPECT_EQ(sent_rules()[0]["matches"]["app"], "com.tinyspeck.slackmacgap");
  EXPECT_EQ(sent_rules()[0]["effect"], "block");

  ok(set_policy_decision, "set_policy_decision",
     {{"identifier", "com.tinyspeck.slackmacgap"}, {"itemType", "app"}, {"decision", "allow"}});
  EXPECT_EQ(scalar("SELECT id || '|' || effect AS v FROM policy_rules"), rule_id + "|allow");
  EXPECT_EQ(sent_rules()[0]["effect"], "allow");
  // Two decisions give two frames and two inventory calls: each success publishes once, even when
  // it only changes an existing rule.
  EXPECT_EQ(frames_.size(), 2u);
  EXPECT_EQ(inventory_calls_, 2);

  // A host gets an item without a display name; a known key keeps its kind.
  ok(set_policy_decision, "set_policy_decision",
     {{"identifier", "example.com"}, {"itemType", "host"}, {"decision", "block"}});
  EXPECT_EQ(scalar("SELECT kind || '|' || IFNULL(display_name, 'NULL') AS v FROM registries WHERE key = "
                   "'example.com'"),
            "host|NULL");
  // The item exists as a host before the decision calls it an app. The stored kind must win, so
  // the check below still expects "host".
  registry("R9", "host", "api.example.net");
  ok(set_policy_decision, "set_policy_decision",
     {{"identifier", "api.example.net"}, {"itemType", "app"}, {"decision", "block"}});
  EXPECT_EQ(scalar("SELECT kind AS v FROM registries WHERE key = 'api.example.net'"), "host");

  auto listed = run(get_policy_decisions, "get_policy_decisions", Json::object());
  ASSERT_TRUE(listed.has_value());
  // Four decisions were made above, but two were for the same identifier, so three are listed.
  ASSERT_EQ(listed->size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*listed)[0].items()) keys.push_back(key);
  // The order matters here: a JSON object that sorts its keys would give "decision" first, so the
  // answer has to keep the order in which its fields were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "item_type", "decision", "updated_at"}));
  EXPECT_TRUE((*listed)[0]["updated_at"].is_string());
}

// Covers a wrong value, a missing argument and a wrong type. Matching is case-sensitive, so
// "Block" and "Default_Allow" are refused although their lower-case forms are accepted.
TEST_F(PolicyCommandsTest, ValuesOutsideTheirAllowedSetsAreArgumentErrorsAndChangeNothing) {
  const std::string before = tables();
  struct Case {
    Command command;
    const char* name;
    Json args;
    const char* error;
  };
  // In the "tcp" case both arguments are wrong and the error names the request kind, so that check
  // comes before the one on the effect. The number 1 is not taken as true for enabled.
  const Case cases[] = {
      {set_policy_decision,
       "set_policy_decision",
       {{"identifier", "example.com"}, {"itemType", "tool"}, {"decision", "block"}},
       "command set_policy_decision: argument itemType must be one of \"app\", \"host\""},
      {set_policy_decision,
       "set_policy_decision",
       {{"identifier", "example.com"}, {"itemType", "host"}, {"decision", "Block"}},
       "command set_policy_decision: argument decision must be one of \"allow\", \"block\""},
      {set_policy_decision,
       "set_policy_decision",
       {{"identifier", "example.com"}, {"itemType", "host"}},
       "command set_policy_decision is missing its argument decision"},
      {create_policy_rule,
       "create_policy_rule",
       {{"policySetId", "01default000000000000000000"},
        {"matchJson", {{"registry_key", "x"}}},
        {"effect", "deny"}},
       "command create_policy_rule: argument effect must be one of \"allow\", \"block\""},
      {update_policy_default,
       "update_policy_default",
       {{"requestKind", "tcp"}, {"effect", "nope"}},
       "unsupported policy default request kind: tcp"},
      {update_policy_default,
       "update_policy_default",
       {{"requestKind", "mcp_initialize"}, {"effect", "Default_Allow"}},
       "unsupported policy default effect: Default_Allow"},
      {toggle_policy_set,
       "toggle_policy_set",
       {{"policySetId", "01default000000000000000000"}, {"enabled", 1}},
       "command toggle_policy_set: argument enabled must be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = run(c.command, c.name, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(tables(), before);
  // A refusal must return before any callback runs: no frame, no event and no inventory call.
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(inventory_calls_, 0);
}

// These arguments are well formed, but the resulting policy could not be compiled. Conflicts are
// looked for across sets: 01ALLOW lives in OTHER, while two of the refused rules would go into the
// default set.
TEST_F(PolicyCommandsTest, ARuleTheEngineWouldRefuseIsRefusedWithItsTextBeforeAnythingIsWritten) {
  registry("R1", "host", "example.com");
  policy_set("OTHER", 5, true);
  rule("01ALLOW", "OTHER", 0, "allow", R"({"registry_key":"example.com"})");
  const std::string before = tables();
  struct Case {
    Command command;
    const char* name;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      // The mirror rule would meet an enabled rule of equal match and the
      // opposite effect.
      {set_policy_decision,
       "set_policy_decision",
       {{"identifier", "example.com"}, {"itemType", "host"}, {"decision", "block"}},
       R"x(the new rule conflicts with rule "01ALLOW": both match the same requests with opposite effects)x"},
      {create_policy_rule,
       "create_policy_rule",
       {{"policySetId", "01default000000000000000000"},
        {"matchJson", {{"registry_key", "example.com"}}},
        {"effect", "block"}},
       R"x(the new rule conflicts with rule "01ALLOW": both match the same requests with opposite effects)x"},
      // An app name that is not a dotted identifier can never compile.
      {set_policy_decision,
       "set_policy_decision",
       {{"identifier", "Slack"}, {"itemType", "app"}, {"decision", "block"}},
       R"x("Slack" is not a valid app in the new rule)x"},
      // A wildcard pattern that is not a host: neither its item nor the rule is written.
      {create_policy_rule,
       "create_policy_rule",
       {{"policySetId", "01default000000000000000000"},
        {"matchJson", {{"registry_key", "*.com"}, {"registry_kind", "host"}}},
        {"effect", "block"}},
       R"x("*.com" is not a valid host in the new rule)x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = run(c.command, c.name, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(tables(), before);
  EXPECT_TRUE(frames_.empty());

  // Switching on a set whose rule conflicts with an enabled one is refused too.
  policy_set("OFF", 1, false);
  // The set is off, so 01BLOCK may sit beside 01ALLOW for now. The conflict arises only when the
  // set is enabled.
  rule("01BLOCK", "OFF", 0, "block", R"({"registry_key":"example.com"})");
  auto toggled = run(toggle_policy_set, "toggle_policy_set", {{"policySetId", "OFF"}, {"enabled", true}});
  ASSERT_FALSE(toggled.has_value());
  // Both rules are already stored, so the text names each by its id instead of saying "the new
  // rule".
  EXPECT_EQ(
      toggled.error(),
      R"x(rule "01BLOCK" conflicts with rule "01ALLOW": both match the same requests with opposite effects)x");
  // The flag is read back from the table to show that the refused switch did not stick.
  EXPECT_EQ(scalar("SELECT CAST(enabled AS TEXT) AS v FROM policy_sets WHERE id = 'OFF'"), "0");
  // Switching off is never refused, and rewriting the rule with the agreeing
  // effect is a change, not a conflict.
  ok(create_policy_rule, "create_policy_rule",
     {{"policySetId", "OTHER"}, {"matchJson", {{"registry_key", "example.com"}}}, {"effect", "block"}});
  // The same set and match find the existing rule, so 01ALLOW keeps its id and now blocks. It then
  // agrees with 01BLOCK, and the set can be enabled below.
  EXPECT_EQ(scalar("SELECT id || '|' || effect AS v FROM policy_rules WHERE policy_set_id = 'OTHER'"),
            "01ALLOW|block");
  ok(toggle_policy_set, "toggle_policy_set", {{"policySetId", "OFF"}, {"enabled", true}});
  // Rules with equal matches and the same effect are not merged: both 01ALLOW and 01BLOCK reach
  // the frame.
  EXPECT_EQ(sent_rules().size(), 2u);
}

// Shows how match_json is resolved against the registry: which items must already exist, which are
// created on the way, and what form of the match is stored.
TEST_F(PolicyCommandsTest, CreatePolicyRuleFollowsTheRegistry) {
  registry("R1", "mcp_tool", "github.create_issue");
  // An existing item without registry_kind: the item's kind, and no
  // registry_kind stored; scope and other keys are kept.
  ok(create_policy_rule, "create_policy_rule",
     {{"policySetId", "01default000000000000000000"},
      {"matchJson", {{"registry_key", "github.create_issue"}, {"registry_kind", 7}, {"note", "x"}}},
      {"effect", "block"}});
  // The kind 7 is not a string and is treated as absent rather than as a mismatch. It is dropped
  // from the stored text, while "note" is kept.
  EXPECT_EQ(scalar("SELECT match_json AS v FROM policy_rules"),
            R"({"note":"x","registry_key":"github.create_issue"})");
  const std::string first = scalar("SELECT id || '|' || created_at AS v FROM policy_rules");
  // The same match again updates the one rule, keeping its id and creation time.
  ok(create_policy_rule, "create_policy_rule",
     {{"policySetId", "01default000000000000000000"},
      {"matchJson", {{"note", "x"}, {"registry_key", "github.create_issue"}}},
      {"effect", "allow"}});
  // The second call left out registry_kind and still hit the same rule, because the comparison
  // uses the stored form, which has no kind either.
  EXPECT_EQ(scalar("SELECT id || '|' || created_at AS v FROM policy_rules"), first);
  EXPECT_EQ(scalar("SELECT effect AS v FROM policy_rules"), "allow");
  // The frame carries the tool name in another form than the registry key: the underscore in
  // "create_issue" becomes a dot.
  EXPECT_EQ(sent_rules()[0]["matches"]["mcp_tool"], "github.create.issue");

  // A wildcard host pattern makes its item once.
  for (const char* effect : {"block", "block"}) {
    ok(create_policy_rule, "create_policy_rule",
       {{"policySetId", "01default000000000000000000"},
        {"matchJson", {{"registry_key", "*.example.com"}, {"registry_kind", "host"}}},
        {"effect", effect}});
  }
  // The rule was created twice, yet the count is 1: the second call found the item made by the
  // first. The pattern also serves as the display name.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || kind || '|' || display_name || '|' || description || '|' || "
                   "category AS v "
                   "FROM registries WHERE key = '*.example.com'"),
            "1|host|*.example.com|Wildcard policy pattern|policy");
  // The kind was needed to create the item but is not stored with the rule.
  EXPECT_EQ(scalar("SELECT match_json AS v FROM policy_rules WHERE match_json LIKE '%example.com%'"),
            R"({"registry_key":"*.example.com"})");

  struct Case {
    Json match;
    const char* error;
  };
  // An item is created only for a wildcard whose kind is given as host. A plain unknown host, a
  // wildcard without a kind and a wildcard app are all refused. The match must be an object, so
  // the same JSON passed as a string counts as having no key. A kind given as text must agree with
  // the existing item, unlike the ignored 7 above.
  const Case refused[] = {
      {{{"registry_key", "*.example.org"}, {"registry_kind", "app"}},
       "wildcard rules are not supported for registry kind: app"},
      {{{"registry_key", "example.org"}, {"registry_kind", "host"}}, "unknown registry key: example.org"},
      {{{"registry_key", "*.example.org"}}, "unknown registry key: *.example.org"},
      {R"({"registry_key":"github.create_issue"})", "match_json.registry_key is required"},
      {{{"registry_key", 3}}, "match_json.registry_key is required"},
      {{{"registry_key", "github.create_issue"}, {"registry_kind", "host"}},
       "registry kind mismatch for github.create_issue: expected mcp_tool, got host"},
  };
  const std::string before = tables();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.match.dump());
    auto answer =
        run(create_policy_rule, "create_policy_rule",
            {{"policySetId", "01default000000000000000000"}, {"matchJson", c.match}, {"effect", "block"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(tables(), before);
}

// Removing or switching something that does not exist is a success, not an error, and still runs
// the whole publication path.
TEST_F(PolicyCommandsTest, RemovalsAndSwitchesOfNothingStillPublish) {
  ok(remove_policy_rule, "remove_policy_rule", {{"ruleId", "no-such-rule"}});
  ok(toggle_policy_set, "toggle_policy_set", {{"policySetId", "no-such-set"}, {"enabled", false}});
  ok(remove_policy_decision, "remove_policy_decision", {{"identifier", "nobody"}});
  // Three commands that matched no row still give three frames and three inventory calls.
  EXPECT_EQ(frames_.size(), 3u);
  EXPECT_EQ(inventory_calls_, 3);

  // A decision's removal takes every rule naming its key, in every set and scope.
  registry("R1", "host", "example.com");
  registry("R2", "app", "com.apple.Safari");
  policy_set("OTHER", 1, true);
  ok(set_policy_decision, "set_policy_decision",
     {{"identifier", "example.com"}, {"itemType", "host"}, {"decision", "block"}});
  rule("01SCOPED", "OTHER", 0, "block",
       R"({"registry_key":"example.com","scope_key":"com.apple.Safari","scope_kind":"app"})");
  ok(remove_policy_decision, "remove_policy_decision", {{"identifier", "example.com"}});
  // The first four characters hold the decision and rule counts. Before the removal there were one
  // decision and two rules, the mirror rule and 01SCOPED; "0/0/" shows that all of them are gone.
  EXPECT_EQ(tables().substr(0, 4), "0/0/");
}

// Pins the order of steps: write the default, emit the event, publish, then report the inventory
// change. A failure while publishing stops only what comes after it.
TEST_F(PolicyCommandsTest, UpdatePolicyDefaultEmitsPoliciesUpdatedAndAFailedPublicationKeepsTheWrite) {
  ok(update_policy_default, "update_policy_default",
     {{"requestKind", "native_tool_call"}, {"effect", "default_block"}});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "policies_updated");
  EXPECT_EQ(events_[0].second, (Json{{"request_kind", "native_tool_call"}}));
  // The record is read by position, so this check also depends on the order of the defaults in the
  // payload.
  EXPECT_EQ((*protocol::decode_message_value(frames_.back()))["snapshot"]["defaults"][4]["effect"],
            "default_block");

  // A stored policy broken behind the commands' back: the write stays, the
  // event went out, the command answers the build's text and telemetry is
  // not told.
  sql("INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
      "VALUES "
      "('01BAD', '01default000000000000000000', 0, 'deny', "
      "'{\"request_kind\":\"mcp_tools_call\",\"mcp_tool\":\"a.b\"}', 1, 1)");
  // The request itself is valid. It fails because the frame is built from the whole policy, and
  // the rule inserted above has the effect 'deny', which is neither "allow" nor "block".
  auto answer = run(update_policy_default, "update_policy_default",
                    {{"requestKind", "mcp_initialize"}, {"effect", "default_block"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "policy engine snapshot build failed");
  EXPECT_EQ(scalar("SELECT effect AS v FROM policy_defaults WHERE request_kind = 'mcp_initialize'"),
            "default_block");
  // The counters part here: both updates emitted their event, so there are two, but only the first
  // was published, so the inventory count stays at 1.
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(inventory_calls_, 1);
  // Removing the broken rule repairs publication.
  ok(remove_policy_rule, "remove_policy_rule", {{"ruleId", "01BAD"}});
  // The removal is written before the frame is built, so that build no longer meets the broken
  // rule and the count goes from 1 to 2.
  EXPECT_EQ(inventory_calls_, 2);
}

}  // namespace
}  // namespace taviscor::desktop::policy_control
