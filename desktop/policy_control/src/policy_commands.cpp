/*
 * Turns webview calls into reads and edits of the stored policy. An editing command takes its
 * arguments one by one, checks what needs checking, writes through a repository and ends in the
 * shared publish step; the first failure returns its text and skips the rest. The helpers at the
 * top fix which error text a caller sees. No state is kept here between calls, so everything
 * lasting lives in the store that the services carry.
 */
#include "taviscor/desktop/policy_control/policy_commands.hpp"

#include <initializer_list>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "taviscor/common/json_members.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/repos/policy.hpp"
#include "taviscor/store/repos/registry.hpp"

namespace taviscor::desktop::policy_control {
namespace {

using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;

// The lists are namespace-scope objects over string literals, so their backing arrays and views
// stay valid for the whole run.
const std::initializer_list<std::string_view> kItemTypes = {"app", "host"};
// Used for decisions as well as rules, because a decision's word becomes the effect of its
// mirrored rule unchanged.
const std::initializer_list<std::string_view> kRuleEffects = {"allow", "block"};
const std::initializer_list<std::string_view> kRequestKinds = {
    "plain_network_request", "mcp_initialize", "mcp_tools_list", "mcp_tools_call", "native_tool_call"};
// Defaults have their own words: "allow" is a valid rule effect but is refused as a default.
const std::initializer_list<std::string_view> kDefaultEffects = {"default_allow", "default_block"};
// The kinds a registry item made for a wildcard pattern may have.
const std::initializer_list<std::string_view> kWildcardKinds = {"host", "mcp_tool", "mcp_server",
                                                                "native_tool"};

// The comparison is exact and case-sensitive, so "App" does not match "app".
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view choice : allowed) {
    if (value == choice) return true;
  }
  return false;
}

CommandAnswer fail(std::string text) { return std::unexpected(std::move(text)); }
CommandAnswer store_failure(const store::StoreError& error) { return fail(std::string(error.message())); }

// A write the engine could not compile is refused with the engine's own
// account of why (it names the rule and the offending value); any other
// failure of the check is the store's display text.
CommandAnswer refused(const store::StoreError& error) {
  // Only this kind of error answers with its detail; a failed database read during the same check
  // falls through to the display text.
  if (error.kind == store::StoreErrorKind::policy_snapshot) return fail(error.detail);
  return store_failure(error);
}

// Each call reads the clock again, so a command that needs one time for several uses must keep the
// value. The clock pointer must not be null.
std::int64_t now_ms(const PolicyCommandServices& services) {
  return platform::unix_millis(services.clock->now());
}

// The last steps of every editing command once its write has succeeded.
CommandAnswer publish(const PolicyCommandServices& services) {
  // Calling an empty std::function throws, so an unset hook is skipped; without a broadcast the
  // command still goes on to the telemetry hook and succeeds.
  if (services.broadcast) {
    if (auto sent = services.broadcast(); !sent) return fail(std::move(sent).error());
  }
  if (services.inventory_changed) services.inventory_changed();
  return Json(nullptr);
}

}  // namespace

CommandAnswer set_policy_decision(const PolicyCommandServices& services, const CommandCall& call) {
  auto identifier = platform::webview::required_string_arg(call, "identifier");
  if (!identifier) return fail(identifier.error().message);
  auto item_type = platform::webview::required_choice_arg(call, "itemType", kItemTypes);
  if (!item_type) return fail(item_type.error().message);
  auto decision = platform::webview::required_choice_arg(call, "decision", kRuleEffects);
  if (!decision) return fail(decision.error().message);

  // Read once, so the checked candidate and the written decision carry the same time.
  const std::int64_t now = now_ms(services);
  const store::PolicyRepo repo(services.store);
  auto mirrored = repo.phase_one_schema_available();
  if (!mirrored) return store_failure(mirrored.error());
  // Without that schema the rule check is skipped and the decision is still written.
  if (*mirrored) {
    // The rule the decision would become, built only for the check: blocking "example.com" gives
    // effect "block" and match {"registry_key": "example.com"} in the default set. The command
    // itself writes only the decision.
    const store::PolicyRuleCandidate mirror{.policy_set_id = std::string(store::kDefaultPolicySetId),
                                            .effect = *decision,
                                            .match_json = nlohmann::json{{"registry_key", *identifier}},
                                            .registry_kind_if_new = *item_type,
                                            .updated_at = now};
    if (auto checked = repo.check_rule_write(mirror); !checked) return refused(checked.error());
  }
  auto written = repo.upsert(
      {.identifier = *identifier, .item_type = *item_type, .decision = *decision, .updated_at = now});
  if (!written) return store_failure(written.error());
  return publish(services);
}

CommandAnswer remove_policy_decision(const PolicyCommandServices& services, const CommandCall& call) {
  auto identifier = platform::webview::required_string_arg(call, "identifier");
  if (!identifier) return fail(identifier.error().message);
  // No compile check comes first, since a removal adds no rule that would have to compile.
  if (auto removed = store::PolicyRepo(services.store).remove(*identifier); !removed) {
    return store_failure(removed.error());
  }
  return publish(services);
}

CommandAnswer get_policy_decisions(const PolicyCommandServices& services, const CommandCall&) {
  auto rows = store::PolicyRepo(services.store).list();
  if (!rows) return store_failure(rows.error());
  // Starting from an array makes an empty store answer [] rather than null.
  Json out = Json::array();
  for (const auto& row : *rows) {
    // The ordered object keeps its members in the order they are set here.
    Json item = Json::object();
    item["identifier"] = row.identifier;
    item["item_type"] = row.item_type;
    item["decision"] = row.decision;
    item["updated_at"] = row.updated_at;
    out.push_back(std::move(item));
  }
  return out;
}

CommandAnswer create_policy_rule(const PolicyCommandServices& services, const CommandCall& call) {
  auto policy_set_id = platform::webview::required_string_arg(call, "policySetId");
  if (!policy_set_id) return fail(policy_set_id.error().message);
  // Tests presence only, because at() below throws on a missing key. A matchJson of null passes
  // here and is answered by the registry_key check instead.
  if (!call.args.is_object() || !call.args.contains("matchJson")) {
    return fail(platform::webview::missing_arg_text(call.name, "matchJson"));
  }
  auto effect = platform::webview::required_choice_arg(call, "effect", kRuleEffects);
  if (!effect) return fail(effect.error().message);

  // A copy, since the call is const and a member is erased below.
  nlohmann::json match = call.args.at("matchJson");
  std::optional<std::string> registry_key =
      match.is_object() ? common::text_member(match, "registry_key") : std::nullopt;
  if (!registry_key) return fail("match_json.registry_key is required");
  const std::optional<std::string> registry_kind = common::text_member(match, "registry_kind");

  const store::RegistryRepo registries(services.store);
  auto item = registries.get_by_key(*registry_key);
  // Two layers: an error means the lookup failed, while an empty optional inside a success means
  // no item has this key.
  if (!item) return store_failure(item.error());
  bool wildcard_item = false;
  if (*item) {
    // For a known key the kind may be left out, but a given one must agree: "host" sent for an
    // "app" item is refused.
    if (registry_kind && *registry_kind != (*item)->kind) {
      return fail(fmt::format("registry kind mismatch for {}: expected {}, got {}", *registry_key,
                              (*item)->kind, *registry_kind));
    }
  } else {
    // An unknown key needs both a kind and a '*': "*.example.com" with "host" goes on, while
    // "api.example.com" with "host", or the pattern without a kind, is an unknown key.
    if (!registry_kind || registry_key->find('*') == std::string::npos) {
      return fail(fmt::format("unknown registry key: {}", *registry_key));
    }
    if (!one_of(*registry_kind, kWildcardKinds)) {
      return fail(fmt::format("wildcard rules are not supported for registry kind: {}", *registry_kind));
    }
    // Only noted here; the item is created after the rule has passed its check.
    wildcard_item = true;
  }
  // The kind serves only to choose or create the item and is not stored in the match. Erasing an
  // absent key does nothing, and the other members stay.
  match.erase("registry_kind");

  const store::PolicyRepo policies(services.store);
  // Takes a copy of the match, which is still needed for the write. For a new pattern it also
  // carries the kind, as the registry has no item to read it from yet.
  const store::PolicyRuleCandidate candidate{
      .policy_set_id = *policy_set_id,
      .effect = *effect,
      .match_json = match,
      .registry_kind_if_new = wildcard_item ? registry_kind : std::nullopt,
      .updated_at = now_ms(services)};
  // Must precede both writes, so that a refused rule leaves no new registry item behind.
  if (auto checked = policies.check_rule_write(candidate); !checked) return refused(checked.error());

  if (wildcard_item) {
    auto made = registries.upsert({.kind = *registry_kind,
                                   .key = *registry_key,
                                   .display_name = *registry_key,
                                   .description = std::string("Wildcard policy pattern"),
                                   .category = std::string("policy"),
                                   .updated_at = now_ms(services)});
    if (!made) return store_failure(made.error());
  }
  // The last use of the match, so it can be moved.
  auto written = policies.upsert_rule({.policy_set_id = *policy_set_id,
                                       .priority = 0,
                                       .effect = *effect,
                                       .match_json = std::move(match),
                                       .updated_at = now_ms(services)});
  if (!written) return store_failure(written.error());
  return publish(services);
}

CommandAnswer remove_policy_rule(const PolicyCommandServices& services, const CommandCall& call) {
  auto rule_id = platform::webview::required_string_arg(call, "ruleId");
  if (!rule_id) return fail(rule_id.error().message);
  if (auto deleted = store::PolicyRepo(services.store).delete_rule(*rule_id); !deleted) {
    // Answers with the error's detail, not the display text that store_failure gives.
    return fail(deleted.error().detail);
  }
  return publish(services);
}

CommandAnswer toggle_policy_set(const PolicyCommandServices& services, const CommandCall& call) {
  auto policy_set_id = platform::webview::required_string_arg(call, "policySetId");
  if (!policy_set_id) return fail(policy_set_id.error().message);
  auto enabled = platform::webview::required_bool_arg(call, "enabled");
  if (!enabled) return fail(enabled.error().message);
  // Switching a set on brings its rules into the snapshot: they must compile
  // with the enabled ones. Switching off can only take rules away.
  if (*enabled) {
    if (auto checked = store::PolicyRepo(services.store).check_set_enable(*policy_set_id); !checked) {
      return refused(checked.error());
    }
  }
  if (auto updated = store::PolicyRepo(services.store)
                         .set_policy_set_enabled(*policy_set_id, *enabled, now_ms(services));
      !updated) {
    return fail(updated.error().detail);
  }
  return publish(services);
}

CommandAnswer update_policy_default(const PolicyCommandServices& services, const CommandCall& call) {
  auto request_kind = platform::webview::required_string_arg(call, "requestKind");
  if (!request_kind) return fail(request_kind.error().message);
  auto effect = platform::webview::required_string_arg(call, "effect");
  if (!effect) return fail(effect.error().message);
  // Values are judged only after both arguments have been read, so a missing effect is reported
  // before an unsupported request kind.
  if (!one_of(*request_kind, kRequestKinds)) {
    return fail(fmt::format("unsupported policy default request kind: {}", *request_kind));
  }
  if (!one_of(*effect, kDefaultEffects))
    return fail(fmt::format("unsupported policy default effect: {}", *effect));

  if (auto written =
          store::PolicyRepo(services.store).upsert_default(*request_kind, *effect, now_ms(services));
      !written) {
    return store_failure(written.error());
  }
  // Sent before publishing, so windows hear of the stored change even if the broadcast then fails.
  // The payload names the request kind but not the new effect.
  if (services.emit) services.emit("policies_updated", nlohmann::json{{"request_kind", *request_kind}});
  return publish(services);
}

}  // namespace taviscor::desktop::policy_control
