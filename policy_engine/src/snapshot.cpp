#include "taviscor/policy_engine/snapshot.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace taviscor::policy_engine {
namespace {

std::size_t index(RequestKind kind) { return static_cast<std::size_t>(kind); }

std::unexpected<CompileSnapshotError> fail(CompileSnapshotError::Variant error) {
  return std::unexpected(CompileSnapshotError{std::move(error)});
}

std::unexpected<CompileSnapshotError> fail_validation(SnapshotError::Variant error) {
  return fail(CompileSnapshotError::Snapshot{SnapshotError{std::move(error)}});
}

// What makes two rules "match alike": the request kind and all five match
// values (absent, or present with the same bytes). Views point into the
// converted rules, which stay in place while the index is used.
struct MatchKey {
  RequestKind kind;
  std::array<std::optional<std::string_view>, kMatchDimensionCount> values;

  static MatchKey of(const PolicyRule& rule) {
    MatchKey key{rule.request_kind, {}};
    for (const MatchDimension d : kMatchDimensions) {
      if (const auto& value = rule.matches.get(d)) key.values[static_cast<std::size_t>(d)] = *value;
    }
    return key;
  }
  friend bool operator==(const MatchKey&, const MatchKey&) = default;
};

struct MatchKeyHash {
  std::size_t operator()(const MatchKey& key) const {
    std::size_t h = static_cast<std::size_t>(key.kind);
    for (const auto& value : key.values) {
      // Absent and empty differ, so presence takes part in the hash.
      const std::size_t part = value ? std::hash<std::string_view>{}(*value) ^ 0x9e3779b97f4a7c15ull : 0;
      h ^= part + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return h;
  }
};

}  // namespace

std::expected<Snapshot, CompileSnapshotError> compile_snapshot(std::vector<RawPolicyRule> rules,
                                                               RawPolicyDefaults defaults) {
  Snapshot snapshot;

  // Creation times, before anything can fail; a later rule with the same id wins.
  for (const RawPolicyRule& raw : rules) {
    if (raw.created_at) snapshot.created_at_[raw.id] = *raw.created_at;
  }

  // Conversion of every rule comes before any validation, so a conversion
  // error of a later rule wins over a validation error of an earlier one.
  std::vector<PolicyRule> converted;
  converted.reserve(rules.size());
  std::array<std::size_t, kRequestKindCount> per_kind{};
  for (RawPolicyRule& raw : rules) {
    const std::optional<RequestKind> kind = parse_request_kind(raw.request_kind);
    if (!kind) return fail(CompileSnapshotError::UnknownRequestKind{std::move(raw.request_kind)});
    const std::optional<PolicyEffect> effect = parse_policy_effect(raw.effect);
    if (!effect)
      return fail(CompileSnapshotError::UnknownPolicyEffect{std::move(raw.id), std::move(raw.effect)});
    converted.push_back(PolicyRule{std::move(raw.id), std::move(raw.matches), *effect, *kind});
    ++per_kind[index(*kind)];
  }

  std::array<std::optional<DefaultEffect>, kRequestKindCount> default_table;
  for (const RequestKind kind : kRequestKinds) {
    const std::string& text = defaults.get(kind);
    const std::optional<DefaultEffect> effect = parse_default_effect(text);
    if (!effect) return fail(CompileSnapshotError::UnknownDefaultEffect{kind, text});
    default_table[index(kind)] = *effect;
  }
  for (const RequestKind kind : kRequestKinds) {
    if (!default_table[index(kind)]) return fail_validation(SnapshotError::MissingDefaultEffect{kind});
    snapshot.defaults_[index(kind)] = *default_table[index(kind)];
  }

  // Every earlier rule that matches alike has the effect of the first one
  // accepted with that key (or compilation would have stopped), so comparing
  // with that first rule is comparing with all of them, in linear time.
  std::unordered_map<MatchKey, const PolicyRule*, MatchKeyHash> first_alike;
  first_alike.reserve(converted.size());
  for (PolicyRule& rule : converted) {
    rule = std::move(rule).normalized();
    std::vector<MatchDimension> dimensions = rule.matches.dimensions();
    if (!is_allowed_match_form(rule.request_kind, dimensions)) {
      return fail_validation(
          SnapshotError::InvalidMatchForm{rule.id, rule.request_kind, std::move(dimensions)});
    }
    if (auto invalid = rule.matches.invalid_identity()) {
      return fail_validation(
          SnapshotError::InvalidIdentity{rule.id, invalid->first, std::move(invalid->second)});
    }
    const auto [earlier, inserted] = first_alike.try_emplace(MatchKey::of(rule), &rule);
    if (!inserted && earlier->second->effect != rule.effect) {
      return fail_validation(SnapshotError::ConflictingRules{earlier->second->id, rule.id});
    }
  }
  first_alike.clear();  // Its views point into `converted`, which is moved from next.

  for (const RequestKind kind : kRequestKinds) snapshot.rules_[index(kind)].reserve(per_kind[index(kind)]);
  for (PolicyRule& rule : converted) snapshot.rules_[index(rule.request_kind)].push_back(std::move(rule));
  return snapshot;
}

std::span<const PolicyRule> Snapshot::rules(RequestKind kind) const { return rules_.at(index(kind)); }

DefaultEffect Snapshot::default_effect(RequestKind kind) const { return defaults_.at(index(kind)); }

std::optional<std::int64_t> Snapshot::created_at(const std::string& rule_id) const {
  const auto found = created_at_.find(rule_id);
  if (found == created_at_.end()) return std::nullopt;
  return found->second;
}

ExportedSnapshot Snapshot::export_snapshot() const {
  ExportedSnapshot out;
  out.schema_version = kSnapshotSchemaVersion;
  for (const RequestKind kind : kRequestKinds) {
    for (const PolicyRule& rule : rules_[index(kind)]) {
      out.rules.push_back(ExportedRule{rule.id, std::string(wire_text(kind)),
                                       std::string(wire_text(rule.effect)), created_at(rule.id),
                                       rule.matches});
    }
  }
  for (const RequestKind kind : kRequestKinds) {
    out.defaults.push_back(
        ExportedDefault{std::string(wire_text(kind)), std::string(wire_text(defaults_[index(kind)]))});
    out.max_final_stages.push_back(
        ExportedFinalStage{std::string(wire_text(kind)), std::string(max_final_stage(kind))});
    ExportedMatchForms forms{std::string(wire_text(kind)), {}};
    for (const MatchForm& form : allowed_match_forms(kind)) {
      std::vector<std::string>& names = forms.forms.emplace_back();
      for (const MatchDimension d : form) names.emplace_back(wire_text(d));
    }
    out.allowed_match_forms.push_back(std::move(forms));
  }
  return out;
}

}  // namespace taviscor::policy_engine
