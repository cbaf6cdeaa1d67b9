#include "taviscor/store/repos/policy.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/json_members.hpp"
#include "taviscor/common/result.hpp"
#include "taviscor/policy_engine/error.hpp"
#include "taviscor/policy_engine/snapshot.hpp"
#include "taviscor/store/ids.hpp"
#include "taviscor/store/opening.hpp"
#include "taviscor/store/repos/pooled.hpp"

namespace taviscor::store {
namespace {

namespace pe = policy_engine;

// The request kind of a rule in registry form, by its item's kind.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRegistryKindToRequestKind = {{
    {"app", "plain_network_request"},
    {"host", "plain_network_request"},
    {"mcp_server", "mcp_initialize"},
    {"mcp_tool", "mcp_tools_call"},
    {"native_tool", "native_tool_call"},
}};

std::optional<std::string_view> request_kind_for_registry_kind(std::string_view kind) {
  for (const auto& [registry_kind, request_kind] : kRegistryKindToRequestKind) {
    if (registry_kind == kind) return request_kind;
  }
  return std::nullopt;
}

StoreError unsupported_kind(std::string_view kind) {
  return StoreError::policy_snapshot(fmt::format("unsupported registry kind {}", kind));
}

Result<std::optional<PolicyDecisionRow>> get_decision(const TaviscorStore& store,
                                                      std::string_view identifier) {
  static const std::string sql =
      "SELECT " + select_list<PolicyDecisionRow>() + " FROM policy_decisions WHERE identifier = ?1";
  return query_one_pooled<PolicyDecisionRow>(store, sql, read_row<PolicyDecisionRow>, identifier);
}

Result<std::optional<PolicyDefaultRow>> get_default(const TaviscorStore& store,
                                                    std::string_view request_kind) {
  static const std::string sql =
      "SELECT " + select_list<PolicyDefaultRow>() + " FROM policy_defaults WHERE request_kind = ?1";
  return query_one_pooled<PolicyDefaultRow>(store, sql, read_row<PolicyDefaultRow>, request_kind);
}

pe::RawPolicyDefaults defaults_record(const std::vector<PolicyDefaultRow>& rows) {
  pe::RawPolicyDefaults defaults;
  for (const pe::RequestKind kind : pe::kRequestKinds) {
    for (const PolicyDefaultRow& row : rows) {
      if (row.request_kind == pe::wire_text(kind)) {
        defaults.get(kind) = row.effect;
        break;
      }
    }
  }
  return defaults;
}

PolicySnapshotMatches copy_matches(pe::MatchFields&& matches) {
  return {std::move(matches.app), std::move(matches.host), std::move(matches.mcp_server),
          std::move(matches.mcp_tool), std::move(matches.native_tool)};
}

template <typename Json>
Json matches_json(const PolicySnapshotMatches& m) {
  const auto value = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["app"] = value(m.app);
  out["host"] = value(m.host);
  out["mcp_server"] = value(m.mcp_server);
  out["mcp_tool"] = value(m.mcp_tool);
  out["native_tool"] = value(m.native_tool);
  return out;
}

// A list of {request_kind, <name>} records.
template <typename Json, typename Entry, typename Value>
Json per_kind_json(const std::vector<Entry>& entries, const char* name, Value Entry::* member) {
  Json out = Json::array();
  for (const Entry& entry : entries) {
    Json record = Json::object();
    record["request_kind"] = entry.request_kind;
    record[name] = entry.*member;
    out.push_back(std::move(record));
  }
  return out;
}

template <typename Json>
Json payload_json(const PolicyEngineSnapshotPayload& payload) {
  Json out = Json::object();
  out["schema_version"] = payload.schema_version;
  Json rules = Json::array();
  for (const PolicySnapshotRule& rule : payload.rules) {
    Json r = Json::object();
    r["id"] = rule.id;
    r["request_kind"] = rule.request_kind;
    r["effect"] = rule.effect;
    r["created_at"] = rule.created_at ? Json(*rule.created_at) : Json(nullptr);
    r["matches"] = matches_json<Json>(rule.matches);
    rules.push_back(std::move(r));
  }
  out["rules"] = std::move(rules);
  out["defaults"] = per_kind_json<Json>(payload.defaults, "effect", &PolicySnapshotDefault::effect);
  out["max_final_stages"] =
      per_kind_json<Json>(payload.max_final_stages, "stage", &PolicySnapshotFinalStage::stage);
  out["allowed_match_forms"] =
      per_kind_json<Json>(payload.allowed_match_forms, "forms", &PolicySnapshotMatchForms::forms);
  return out;
}

}  // namespace

void to_json(nlohmann::json& json, const PolicyEngineSnapshotPayload& payload) {
  json = payload_json<nlohmann::json>(payload);
}

void to_json(nlohmann::ordered_json& json, const PolicyEngineSnapshotPayload& payload) {
  json = payload_json<nlohmann::ordered_json>(payload);
}

Result<PolicyRuleRow> PolicyRepo::upsert_rule(const UpsertPolicyRule& input) const {
  // The common writer cannot fail: text that is not UTF-8 is replaced and
  // numbers that are not finite become null.
  const std::string match_text = common::canonical_json_string(input.match_json);
  std::optional<std::string> condition_text;
  if (input.condition_json) condition_text = common::canonical_json_string(*input.condition_json);

  std::string id;
  if (input.id) {
    id = *input.id;
  } else {
    TAVISCOR_ASSIGN_OR_RETURN(
        auto same_match,
        query_one_pooled<std::string>(
            store_, "SELECT id FROM policy_rules WHERE policy_set_id = ?1 AND match_json = ?2 LIMIT 1",
            [](const Row& row) { return row.text("id"); }, input.policy_set_id, match_text));
    id = same_match ? std::move(*same_match) : new_ulid();
  }

  TAVISCOR_ASSIGN_OR_RETURN(const auto existing, get_rule_by_id(id));
  const std::int64_t created_at = existing ? existing->created_at : input.updated_at;
  TAVISCOR_RETURN_IF_ERROR(execute_pooled(
      store_,
      "INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, condition_json, "
      "created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (id) DO UPDATE SET "
      "policy_set_id = excluded.policy_set_id, priority = excluded.priority, effect = excluded.effect, "
      "match_json = excluded.match_json, condition_json = excluded.condition_json, "
      "updated_at = excluded.updated_at",
      id, input.policy_set_id, input.priority, input.effect, match_text, condition_text, created_at,
      input.updated_at));

  TAVISCOR_ASSIGN_OR_RETURN(auto stored, get_rule_by_id(id));
  if (!stored) return std::unexpected(StoreError::database("policy rule must exist after upsert"));
  return std::move(*stored);
}

Result<std::optional<PolicyRuleRow>> PolicyRepo::get_rule_by_id(std::string_view id) const {
  static const std::string sql =
      "SELECT " + select_list<PolicyRuleRow>() + " FROM policy_rules WHERE id = ?1";
  return query_one_pooled<PolicyRuleRow>(store_, sql, read_row<PolicyRuleRow>, id);
}

Result<std::vector<PolicyDecisionRow>> PolicyRepo::list() const {
  // ORDER BY updated_at names the selected text column, not the stored value.
  static const std::string sql = "SELECT " + select_list<PolicyDecisionRow>() +
                                 " FROM policy_decisions ORDER BY updated_at DESC, identifier ASC";
  return query_pooled<PolicyDecisionRow>(store_, sql, read_row<PolicyDecisionRow>);
}

Result<PolicyDecisionRow> PolicyRepo::upsert(const UpsertPolicyDecision& input) const {
  TAVISCOR_RETURN_IF_ERROR(execute_pooled(
      store_,
      "INSERT INTO policy_decisions (identifier, item_type, decision, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (identifier) DO UPDATE SET item_type = excluded.item_type, decision = excluded.decision, "
      "updated_at = excluded.updated_at",
      input.identifier, input.item_type, input.decision, input.updated_at));

  TAVISCOR_ASSIGN_OR_RETURN(const bool mirrored, phase_one_schema_available());
  if (mirrored) {
    // An existing default set keeps every value, its enabled flag included.
    TAVISCOR_RETURN_IF_ERROR(
        execute_pooled(store_,
                       "INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) "
                       "VALUES (?1, 'Default', 0, 1, 'global', ?2, ?2) ON CONFLICT (id) DO NOTHING",
                       kDefaultPolicySetId, input.updated_at));
    TAVISCOR_RETURN_IF_ERROR(ensure_registry_for_legacy_decision(input));
    UpsertPolicyRule rule;
    rule.policy_set_id = std::string(kDefaultPolicySetId);
    rule.priority = 0;
    rule.effect = input.decision;
    rule.match_json = nlohmann::json{{"registry_key", input.identifier}};
    rule.updated_at = input.updated_at;
    TAVISCOR_RETURN_IF_ERROR(upsert_rule(rule));
  }

  TAVISCOR_ASSIGN_OR_RETURN(auto stored, get_decision(store_, input.identifier));
  if (!stored) return std::unexpected(StoreError::database("policy must exist after upsert"));
  return std::move(*stored);
}

Result<void> PolicyRepo::ensure_registry_for_legacy_decision(const UpsertPolicyDecision& input) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto known, query_one_pooled<std::string>(
                                            store_, "SELECT id FROM registries WHERE key = ?1 LIMIT 1",
                                            [](const Row& row) { return row.text("id"); }, input.identifier));
  const std::string id = known ? std::move(*known) : new_ulid();
  std::optional<std::string> display_name;
  if (input.item_type == "app") display_name = input.identifier;
  // DO NOTHING without a target covers both the key and the id.
  return execute_pooled(
      store_,
      "INSERT INTO registries (id, kind, key, display_name, description, vendor, category, metadata_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, NULL, NULL, NULL, ?5, ?5) ON CONFLICT DO "
      "NOTHING",
      id, input.item_type, input.identifier, display_name, input.updated_at);
}

Result<void> PolicyRepo::delete_rule(std::string_view rule_id) const {
  return execute_pooled(store_, "DELETE FROM policy_rules WHERE id = ?1", rule_id);
}

Result<void> PolicyRepo::set_policy_set_enabled(std::string_view policy_set_id, bool enabled,
                                                std::int64_t updated_at) const {
  return execute_pooled(store_, "UPDATE policy_sets SET enabled = ?1, updated_at = ?2 WHERE id = ?3",
                        std::int64_t{enabled ? 1 : 0}, updated_at, policy_set_id);
}

Result<std::vector<PolicyInventoryRow>> PolicyRepo::list_inventory_rows() const {
  static const std::string sql =
      "SELECT " + select_list<PolicyInventoryRow>() +
      " FROM policy_rules AS r JOIN policy_sets AS s ON s.id = r.policy_set_id "
      "JOIN registries AS reg ON reg.key = CASE WHEN json_valid(r.match_json) THEN "
      "json_extract(r.match_json, '$.registry_key') END "
      "WHERE s.enabled = 1 "
      "ORDER BY s.priority DESC, r.priority DESC, r.updated_at DESC, r.id ASC";
  return query_pooled<PolicyInventoryRow>(store_, sql, read_row<PolicyInventoryRow>);
}

Result<void> PolicyRepo::remove(std::string_view identifier) const {
  TAVISCOR_RETURN_IF_ERROR(
      execute_pooled(store_, "DELETE FROM policy_decisions WHERE identifier = ?1", identifier));
  TAVISCOR_ASSIGN_OR_RETURN(const bool mirrored, phase_one_schema_available());
  if (!mirrored) return {};
  // A stored match that is not JSON names no key; json_extract alone would
  // fail the whole statement on it.
  return execute_pooled(store_,
                        "DELETE FROM policy_rules WHERE CASE WHEN json_valid(match_json) THEN "
                        "json_extract(match_json, '$.registry_key') END = ?1",
                        identifier);
}

Result<PolicyDefaultRow> PolicyRepo::upsert_default(std::string_view request_kind, std::string_view effect,
                                                    std::int64_t updated_at) const {
  TAVISCOR_RETURN_IF_ERROR(execute_pooled(
      store_,
      "INSERT INTO policy_defaults (request_kind, effect, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (request_kind) DO UPDATE SET effect = excluded.effect, updated_at = excluded.updated_at",
      request_kind, effect, updated_at));
  TAVISCOR_ASSIGN_OR_RETURN(auto stored, get_default(store_, request_kind));
  if (!stored) return std::unexpected(StoreError::database("policy default must exist after upsert"));
  return std::move(*stored);
}

Result<std::vector<PolicyDefaultRow>> PolicyRepo::list_defaults() const {
  static const std::string sql =
      "SELECT " + select_list<PolicyDefaultRow>() + " FROM policy_defaults ORDER BY request_kind ASC";
  return query_pooled<PolicyDefaultRow>(store_, sql, read_row<PolicyDefaultRow>);
}

Result<bool> PolicyRepo::phase_one_schema_available() const { return table_exists(store_, "policy_rules"); }

Result<PolicyEngineSnapshotPayload> PolicyRepo::build_policy_engine_snapshot() const {
  TAVISCOR_ASSIGN_OR_RETURN(const auto default_rows, list_defaults());
  pe::RawPolicyDefaults defaults = defaults_record(default_rows);

  // A match that is not JSON joins no item and fails below as unreadable
  // JSON, not as a failing statement.
  TAVISCOR_ASSIGN_OR_RETURN(
      auto rules,
      query_pooled<pe::RawPolicyRule>(
          store_,
          "SELECT r.id AS id, r.effect AS effect, r.created_at AS created_at, r.match_json AS match_json, "
          "reg.kind AS registry_kind FROM policy_rules AS r "
          "JOIN policy_sets AS s ON s.id = r.policy_set_id "
          "LEFT JOIN registries AS reg ON reg.key = CASE WHEN json_valid(r.match_json) THEN "
          "json_extract(r.match_json, '$.registry_key') END "
          "WHERE s.enabled = 1 "
          "ORDER BY s.priority DESC, r.priority DESC, r.updated_at DESC, r.id ASC",
          raw_policy_rule_from_row));

  auto compiled = pe::compile_snapshot(std::move(rules), std::move(defaults));
  if (!compiled) return std::unexpected(StoreError::policy_snapshot(pe::debug_string(compiled.error())));
  return policy_engine_snapshot_payload(compiled->export_snapshot());
}

namespace {

// The id a candidate rule without a stored row carries in the engine's
// error text: it has none yet.
constexpr std::string_view kNewRuleId = "(new rule)";

// A rule of the snapshot query with the columns it is ordered by.
struct OrderedRule {
  std::int64_t set_priority = 0;
  std::int64_t rule_priority = 0;
  std::int64_t updated_at = 0;
  pe::RawPolicyRule raw;
};

// The snapshot order: set priority, rule priority and updated_at
// descending, then id ascending.
bool comes_before(const OrderedRule& a, const OrderedRule& b) {
  if (a.set_priority != b.set_priority) return a.set_priority > b.set_priority;
  if (a.rule_priority != b.rule_priority) return a.rule_priority > b.rule_priority;
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.raw.id < b.raw.id;
}

// The rules of the enabled sets and of `also_set` (none: "") in snapshot
// order, read as the snapshot builder reads them.
Result<std::vector<OrderedRule>> ordered_rules(const TaviscorStore& store, std::string_view also_set) {
  return query_pooled<OrderedRule>(
      store,
      "SELECT r.id AS id, r.effect AS effect, r.created_at AS created_at, r.match_json AS match_json, "
      "reg.kind AS registry_kind, s.priority AS set_priority, r.priority AS rule_priority, "
      "r.updated_at AS updated_at FROM policy_rules AS r "
      "JOIN policy_sets AS s ON s.id = r.policy_set_id "
      "LEFT JOIN registries AS reg ON reg.key = CASE WHEN json_valid(r.match_json) THEN "
      "json_extract(r.match_json, '$.registry_key') END "
      "WHERE s.enabled = 1 OR s.id = ?1 "
      "ORDER BY s.priority DESC, r.priority DESC, r.updated_at DESC, r.id ASC",
      [](const Row& row) -> Result<OrderedRule> {
        OrderedRule rule;
        TAVISCOR_ASSIGN_OR_RETURN(rule.set_priority, row.integer("set_priority"));
        TAVISCOR_ASSIGN_OR_RETURN(rule.rule_priority, row.integer("rule_priority"));
        TAVISCOR_ASSIGN_OR_RETURN(rule.updated_at, row.integer("updated_at"));
        TAVISCOR_ASSIGN_OR_RETURN(rule.raw, raw_policy_rule_from_row(row));
        return rule;
      },
      also_set);
}

Result<void> compile_with_stored_defaults(const PolicyRepo& repo, std::vector<OrderedRule> ordered) {
  TAVISCOR_ASSIGN_OR_RETURN(const auto default_rows, repo.list_defaults());
  std::vector<pe::RawPolicyRule> rules;
  rules.reserve(ordered.size());
  for (OrderedRule& rule : ordered) rules.push_back(std::move(rule.raw));
  auto compiled = pe::compile_snapshot(std::move(rules), defaults_record(default_rows));
  // The command that asked for the change shows this to its user: a
  // sentence, not the engine's diagnostic rendering.
  if (!compiled)
    return std::unexpected(StoreError::policy_snapshot(pe::user_text(compiled.error(), kNewRuleId)));
  return {};
}

}  // namespace

Result<void> PolicyRepo::check_rule_write(const PolicyRuleCandidate& candidate) const {
  const std::string match_text = common::canonical_json_string(candidate.match_json);
  TAVISCOR_ASSIGN_OR_RETURN(
      const auto same_match,
      query_one_pooled<std::string>(
          store_, "SELECT id FROM policy_rules WHERE policy_set_id = ?1 AND match_json = ?2 LIMIT 1",
          [](const Row& row) { return row.text("id"); }, candidate.policy_set_id, match_text));

  std::optional<std::string> registry_kind;
  if (candidate.match_json.is_object()) {
    if (auto key = common::text_member(candidate.match_json, "registry_key")) {
      TAVISCOR_ASSIGN_OR_RETURN(registry_kind,
                                query_one_pooled<std::string>(
                                    store_, "SELECT kind FROM registries WHERE key = ?1 LIMIT 1",
                                    [](const Row& row) { return row.text("kind"); }, *key));
    }
  }
  if (!registry_kind) registry_kind = candidate.registry_kind_if_new;

  OrderedRule written;
  TAVISCOR_ASSIGN_OR_RETURN(
      written.raw, raw_policy_rule_from_parts(same_match.value_or(std::string(kNewRuleId)), candidate.effect,
                                              candidate.updated_at, match_text, registry_kind));
  written.rule_priority = 0;
  written.updated_at = candidate.updated_at;

  struct SetState {
    std::int64_t priority = 0;
    bool enabled = false;
  };
  TAVISCOR_ASSIGN_OR_RETURN(auto set, query_one_pooled<SetState>(
                                          store_, "SELECT priority, enabled FROM policy_sets WHERE id = ?1",
                                          [](const Row& row) -> Result<SetState> {
                                            SetState state;
                                            TAVISCOR_ASSIGN_OR_RETURN(state.priority,
                                                                      row.integer("priority"));
                                            TAVISCOR_ASSIGN_OR_RETURN(const auto on, row.integer("enabled"));
                                            state.enabled = on == 1;
                                            return state;
                                          },
                                          candidate.policy_set_id));
  // The default set is made, enabled, by the decision write that needs it;
  // any other missing set fails the rule's insert.
  if (!set && candidate.policy_set_id == kDefaultPolicySetId) set = SetState{.priority = 0, .enabled = true};
  if (!set || !set->enabled) {
    std::vector<OrderedRule> alone;
    alone.push_back(std::move(written));
    return compile_with_stored_defaults(*this, std::move(alone));
  }
  written.set_priority = set->priority;

  TAVISCOR_ASSIGN_OR_RETURN(auto rules, ordered_rules(store_, ""));
  if (same_match) {
    std::erase_if(rules, [&](const OrderedRule& rule) { return rule.raw.id == *same_match; });
  }
  auto at = std::find_if(rules.begin(), rules.end(),
                         [&](const OrderedRule& rule) { return comes_before(written, rule); });
  rules.insert(at, std::move(written));
  return compile_with_stored_defaults(*this, std::move(rules));
}

Result<void> PolicyRepo::check_set_enable(std::string_view policy_set_id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto rules, ordered_rules(store_, policy_set_id));
  return compile_with_stored_defaults(*this, std::move(rules));
}

Result<pe::RawPolicyRule> raw_policy_rule_from_row(const Row& row) {
  TAVISCOR_ASSIGN_OR_RETURN(std::string id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(std::string effect, row.text("effect"));
  TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t created_at, row.integer("created_at"));
  TAVISCOR_ASSIGN_OR_RETURN(const std::string match_text, row.text("match_json"));
  TAVISCOR_ASSIGN_OR_RETURN(const auto registry_kind, row.optional_text("registry_kind"));
  return raw_policy_rule_from_parts(std::move(id), std::move(effect), created_at, match_text, registry_kind);
}

Result<pe::RawPolicyRule> raw_policy_rule_from_parts(std::string id, std::string effect,
                                                     std::optional<std::int64_t> created_at,
                                                     std::string_view match_text,
                                                     const std::optional<std::string>& registry_kind) {
  pe::RawPolicyRule rule;
  rule.id = std::move(id);
  rule.effect = std::move(effect);
  rule.created_at = created_at;

  const nlohmann::json match = nlohmann::json::parse(match_text, nullptr, /*allow_exceptions=*/false);
  if (match.is_discarded()) {
    return std::unexpected(
        StoreError::serialization(fmt::format("policy rule {}: match_json is not JSON", rule.id)));
  }

  if (match.is_object()) {
    if (auto request_kind = common::text_member(match, "request_kind")) {
      rule.request_kind = std::move(*request_kind);
      rule.matches.app = common::text_member(match, "app");
      rule.matches.host = common::text_member(match, "host");
      rule.matches.mcp_server = common::text_member(match, "mcp_server");
      rule.matches.mcp_tool = common::text_member(match, "mcp_tool");
      rule.matches.native_tool = common::text_member(match, "native_tool");
      return rule;
    }
  }

  auto registry_key = match.is_object() ? common::text_member(match, "registry_key") : std::nullopt;
  if (!registry_key)
    return std::unexpected(StoreError::policy_snapshot("legacy policy rule is missing registry_key"));
  if (!registry_kind) {
    return std::unexpected(StoreError::policy_snapshot(
        fmt::format("legacy policy rule references unknown registry key {}", *registry_key)));
  }
  const auto request_kind = request_kind_for_registry_kind(*registry_kind);
  if (!request_kind) return std::unexpected(unsupported_kind(*registry_kind));
  rule.request_kind = std::string(*request_kind);
  TAVISCOR_RETURN_IF_ERROR(
      apply_legacy_registry_match(rule.matches, *registry_kind, std::move(*registry_key)));

  // A scope needs both members as texts; anything less is ignored.
  auto scope_kind = common::text_member(match, "scope_kind");
  auto scope_key = common::text_member(match, "scope_key");
  if (scope_kind && scope_key) {
    TAVISCOR_RETURN_IF_ERROR(apply_legacy_registry_match(rule.matches, *scope_kind, std::move(*scope_key)));
  }
  return rule;
}

Result<void> apply_legacy_registry_match(pe::MatchFields& matches, std::string_view kind, std::string value) {
  for (const pe::MatchDimension dimension : pe::kMatchDimensions) {
    if (pe::wire_text(dimension) == kind) {
      matches.get(dimension) = std::move(value);
      return {};
    }
  }
  return std::unexpected(unsupported_kind(kind));
}

PolicyEngineSnapshotPayload policy_engine_snapshot_payload(pe::ExportedSnapshot exported) {
  PolicyEngineSnapshotPayload payload;
  payload.schema_version = exported.schema_version;
  payload.rules.reserve(exported.rules.size());
  for (pe::ExportedRule& rule : exported.rules) {
    payload.rules.push_back({std::move(rule.id), std::move(rule.request_kind), std::move(rule.effect),
                             rule.created_at, copy_matches(std::move(rule.matches))});
  }
  for (pe::ExportedDefault& entry : exported.defaults) {
    payload.defaults.push_back({std::move(entry.request_kind), std::move(entry.effect)});
  }
  for (pe::ExportedFinalStage& entry : exported.max_final_stages) {
    payload.max_final_stages.push_back({std::move(entry.request_kind), std::move(entry.stage)});
  }
  for (pe::ExportedMatchForms& entry : exported.allowed_match_forms) {
    payload.allowed_match_forms.push_back({std::move(entry.request_kind), std::move(entry.forms)});
  }
  return payload;
}

}  // namespace taviscor::store
