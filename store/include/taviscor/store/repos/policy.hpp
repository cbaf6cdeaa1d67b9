#pragma once

// The policy repository: rules of policy sets, the default effect of each
// request kind, the older per-item decisions (mirrored into rules of the
// default set), and the snapshot payload that policy control sends to the
// proxy sidecar.
//
// A rule's match is stored as canonical JSON text (compact, members in byte
// order of their names), so one match in one set always names one rule,
// whatever member order or white space it arrived with. Two match forms:
//  - request-kind form: {"request_kind": text, "app"|"host"|"mcp_server"|
//    "mcp_tool"|"native_tool": text ...}, read as it stands;
//  - registry form (anything else): {"registry_key": key, optional
//    "scope_kind"/"scope_key"}, whose request kind comes from the kind of
//    the registry item with that key.
//
// PolicyRepo holds a store handle and nothing else; copies may be used from
// any thread. Each statement takes a pooled connection of its own: no
// operation holds a transaction or a lock across statements, so a failing
// later step leaves the earlier ones written. Every call blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/policy_engine/exported.hpp"
#include "taviscor/policy_engine/types.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

// The policy set that legacy decisions are mirrored into (27 characters, not
// a ULID). Migrations seed it.
inline constexpr std::string_view kDefaultPolicySetId = "01default000000000000000000";

struct UpsertPolicyRule {
  std::optional<std::string> id;  // none: the rule of the same set and match, else a new ULID
  std::string policy_set_id;
  std::int64_t priority = 0;  // higher first within the set
  std::string effect;         // stored as given; the policy engine judges it
  nlohmann::json match_json;
  std::optional<nlohmann::json> condition_json;  // none: NULL
  std::int64_t updated_at = 0;                   // Unix ms of the write
};

// An allow or block decision of the older per-item model.
struct UpsertPolicyDecision {
  std::string identifier;  // an app or host key
  std::string item_type;   // "app" or "host"
  std::string decision;    // "allow" or "block"
  std::int64_t updated_at = 0;
};

// The store's copy of the policy engine's exported snapshot, member for
// member and in the same list order. JSON member names are the field names.
struct PolicySnapshotMatches {
  std::optional<std::string> app;
  std::optional<std::string> host;
  std::optional<std::string> mcp_server;
  std::optional<std::string> mcp_tool;
  std::optional<std::string> native_tool;
  friend bool operator==(const PolicySnapshotMatches&, const PolicySnapshotMatches&) = default;
};
struct PolicySnapshotRule {
  std::string id;
  std::string request_kind;
  std::string effect;
  std::optional<std::int64_t> created_at;  // Unix ms
  PolicySnapshotMatches matches;
  friend bool operator==(const PolicySnapshotRule&, const PolicySnapshotRule&) = default;
};
struct PolicySnapshotDefault {
  std::string request_kind;
  std::string effect;
  friend bool operator==(const PolicySnapshotDefault&, const PolicySnapshotDefault&) = default;
};
struct PolicySnapshotFinalStage {
  std::string request_kind;
  std::string stage;
  friend bool operator==(const PolicySnapshotFinalStage&, const PolicySnapshotFinalStage&) = default;
};
struct PolicySnapshotMatchForms {
  std::string request_kind;
  std::vector<std::vector<std::string>> forms;  // each form a list of dimension names
  friend bool operator==(const PolicySnapshotMatchForms&, const PolicySnapshotMatchForms&) = default;
};
struct PolicyEngineSnapshotPayload {
  std::uint32_t schema_version = 0;
  std::vector<PolicySnapshotRule> rules;
  std::vector<PolicySnapshotDefault> defaults;
  std::vector<PolicySnapshotFinalStage> max_final_stages;
  std::vector<PolicySnapshotMatchForms> allowed_match_forms;
  friend bool operator==(const PolicyEngineSnapshotPayload&, const PolicyEngineSnapshotPayload&) = default;
};

// JSON of the payload: objects built in the field order above (kept by
// ordered_json; a plain json sorts members by name). Absent values are null.
void to_json(nlohmann::json& json, const PolicyEngineSnapshotPayload& payload);
void to_json(nlohmann::ordered_json& json, const PolicyEngineSnapshotPayload& payload);

// A rule about to be written through `PolicyRepo::upsert_rule` without an id
// (so it updates the rule of its set with the same canonical match, if any).
struct PolicyRuleCandidate {
  std::string policy_set_id;
  std::string effect;
  nlohmann::json match_json;
  // The kind the match's registry_key gets when no registry item has that
  // key yet (an item the same command writes first); an existing item's
  // kind always wins.
  std::optional<std::string> registry_kind_if_new;
  std::int64_t updated_at = 0;  // Unix ms of the coming write
};

// One rule of an enabled set whose registry_key names a registry item.
struct PolicyInventoryRow {
  std::string kind;    // the item's kind
  std::string effect;  // the rule's effect
  std::optional<std::string> registry_key;
  std::optional<std::string> scope_key;
  std::optional<std::string> scope_kind;

  friend bool operator==(const PolicyInventoryRow&, const PolicyInventoryRow&) = default;
};
// The expressions are over the inventory query's joins (policy_rules r,
// registries reg); json_extract alone would fail the whole statement on a
// match that is not JSON.
template <>
struct RowColumns<PolicyInventoryRow> {
  static constexpr std::tuple columns{
      Column{"kind", &PolicyInventoryRow::kind, "reg.kind"},
      Column{"effect", &PolicyInventoryRow::effect, "r.effect"},
      Column{"registry_key", &PolicyInventoryRow::registry_key,
             "CASE WHEN json_valid(r.match_json) THEN json_extract(r.match_json, '$.registry_key') END"},
      Column{"scope_key", &PolicyInventoryRow::scope_key,
             "CASE WHEN json_valid(r.match_json) THEN json_extract(r.match_json, '$.scope_key') END"},
      Column{"scope_kind", &PolicyInventoryRow::scope_kind,
             "CASE WHEN json_valid(r.match_json) THEN json_extract(r.match_json, '$.scope_kind') END"},
  };
};

class PolicyRepo {
 public:
  explicit PolicyRepo(TaviscorStore store) : store_(std::move(store)) {}

  // Inserts or updates one rule and returns it as stored. Without an id the
  // rule of the same set with the same canonical match is updated in place
  // (the condition plays no part), else a new one is made. created_at is
  // set on the first write of an id and kept afterwards.
  [[nodiscard]] Result<PolicyRuleRow> upsert_rule(const UpsertPolicyRule& input) const;
  [[nodiscard]] Result<std::optional<PolicyRuleRow>> get_rule_by_id(std::string_view id) const;

  // Every legacy decision, by the text form of updated_at descending, then
  // identifier ascending (older date-time texts before millisecond numbers).
  [[nodiscard]] Result<std::vector<PolicyDecisionRow>> list() const;
  // Writes the decision; while `policy_rules` exists also makes sure of the
  // default set and the item's registry entry and mirrors the decision into
  // the default set's rule {"registry_key": identifier}. Returns the
  // decision row (updated_at as decimal text).
  [[nodiscard]] Result<PolicyDecisionRow> upsert(const UpsertPolicyDecision& input) const;
  // The registry item of a legacy decision's identifier, inserted unless its
  // key exists (an existing item keeps every value).
  [[nodiscard]] Result<void> ensure_registry_for_legacy_decision(const UpsertPolicyDecision& input) const;
  // Deletes the decision and every rule, in any set, whose match names the
  // identifier as its registry_key. A missing row is no error.
  [[nodiscard]] Result<void> remove(std::string_view identifier) const;

  // Deletes the rule with this id; a missing row is no error.
  [[nodiscard]] Result<void> delete_rule(std::string_view rule_id) const;
  // Switches the set on or off and sets its updated_at; a missing set is no
  // error. Nothing is checked here (`check_set_enable` is the check).
  [[nodiscard]] Result<void> set_policy_set_enabled(std::string_view policy_set_id, bool enabled,
                                                    std::int64_t updated_at) const;

  // The enabled sets' rules whose match's registry_key names a registry
  // item, in snapshot order, with that item's kind. A stored match that is
  // not JSON names no item.
  [[nodiscard]] Result<std::vector<PolicyInventoryRow>> list_inventory_rows() const;

  // Neither kind nor effect is checked here (the commands do).
  [[nodiscard]] Result<PolicyDefaultRow> upsert_default(std::string_view request_kind,
                                                        std::string_view effect,
                                                        std::int64_t updated_at) const;
  // Ordered by request kind ascending.
  [[nodiscard]] Result<std::vector<PolicyDefaultRow>> list_defaults() const;

  // True when the table `policy_rules` exists.
  [[nodiscard]] Result<bool> phase_one_schema_available() const;

  // The enabled sets' rules (set priority, rule priority, updated_at
  // descending, id ascending) and the five defaults ("" for a kind without a
  // row), compiled and exported by the policy engine. A rule that cannot be
  // read or a compile error fails with StoreError::PolicySnapshot, whose
  // detail says why (the engine's debug text for compile errors); unreadable
  // stored JSON with StoreError::Serialization.
  [[nodiscard]] Result<PolicyEngineSnapshotPayload> build_policy_engine_snapshot() const;

  // Compiles the policy as it would stand once `candidate` is written: the
  // enabled sets' rules with the candidate in place of the rule it would
  // update, at its place in the snapshot order, and the stored defaults. A
  // candidate whose set is disabled is compiled alone with the defaults.
  // Writes nothing. A write that passes cannot make the next snapshot build
  // fail through that rule. Fails with StoreError::PolicySnapshot whose
  // detail is one sentence for the user (the candidate named "the new rule").
  [[nodiscard]] Result<void> check_rule_write(const PolicyRuleCandidate& candidate) const;
  // The same check for switching the policy set `policy_set_id` on: the
  // enabled sets' rules together with that set's.
  [[nodiscard]] Result<void> check_set_enable(std::string_view policy_set_id) const;

 private:
  TaviscorStore store_;
};

// One row of the snapshot's rule query (columns id, effect, created_at,
// match_json, registry_kind) as the engine's input rule.
[[nodiscard]] Result<policy_engine::RawPolicyRule> raw_policy_rule_from_row(const Row& row);
// The same from the column values: `registry_kind` is the kind of the item
// the match's registry_key names, none when no item has it.
[[nodiscard]] Result<policy_engine::RawPolicyRule> raw_policy_rule_from_parts(
    std::string id, std::string effect, std::optional<std::int64_t> created_at, std::string_view match_text,
    const std::optional<std::string>& registry_kind);

// Sets the match field of registry kind `kind` ("app", "host", "mcp_server",
// "mcp_tool", "native_tool") to `value`; any other kind fails with
// StoreError::PolicySnapshot and leaves `matches` as it was.
[[nodiscard]] Result<void> apply_legacy_registry_match(policy_engine::MatchFields& matches,
                                                       std::string_view kind, std::string value);

// Member-by-member copy of the engine's export.
[[nodiscard]] PolicyEngineSnapshotPayload policy_engine_snapshot_payload(
    policy_engine::ExportedSnapshot exported);

}  // namespace taviscor::store
