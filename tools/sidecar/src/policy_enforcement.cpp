#include "taviscor/sidecar/policy_enforcement.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/policy_engine/error.hpp"
#include "taviscor/policy_engine/identity.hpp"

namespace taviscor::sidecar {
namespace {

using nlohmann::json;

std::expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                     std::string_view name,
                                                                     std::string_view where) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected(std::string(where) + "." + std::string(name) + " is not a text");
  return it->get<std::string>();
}

std::expected<std::string, std::string> text(const json& object, std::string_view name,
                                             std::string_view where) {
  auto value = optional_text(object, name, where);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(std::string(where) + "." + std::string(name) + " is missing");
  return std::move(**value);
}

std::expected<pe::RawPolicyRule, std::string> read_rule(const json& value, std::size_t index) {
  const std::string where = "rules[" + std::to_string(index) + "]";
  if (!value.is_object()) return std::unexpected(where + " is not a map");
  pe::RawPolicyRule rule;
  auto id = text(value, "id", where);
  if (!id) return std::unexpected(id.error());
  rule.id = std::move(*id);
  auto kind = text(value, "request_kind", where);
  if (!kind) return std::unexpected(kind.error());
  rule.request_kind = std::move(*kind);
  auto effect = text(value, "effect", where);
  if (!effect) return std::unexpected(effect.error());
  rule.effect = std::move(*effect);
  if (const auto created = value.find("created_at"); created != value.end() && !created->is_null()) {
    if (!created->is_number_integer() ||
        (created->is_number_unsigned() &&
         created->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return std::unexpected(where + ".created_at is not a 64-bit integer");
    }
    rule.created_at = created->get<std::int64_t>();
  }
  const auto matches = value.find("matches");
  if (matches == value.end() || !matches->is_object())
    return std::unexpected(where + ".matches is not a map");
  for (const pe::MatchDimension dimension : pe::kMatchDimensions) {
    auto match = optional_text(*matches, pe::wire_text(dimension), where + ".matches");
    if (!match) return std::unexpected(match.error());
    rule.matches.get(dimension) = std::move(*match);
  }
  return rule;
}

// "a.b.*" covers every name below a.b: a.b.c and a.b.c.d, not a.b.
bool namespace_matches(std::string_view pattern, std::string_view value) {
  if (pattern == "*") return true;
  if (pattern.size() >= 2 && pattern.ends_with(".*")) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);  // with its "."
    return value.size() > prefix.size() && value.starts_with(prefix);
  }
  return pattern == value;
}

// "*.example.com" covers a.example.com and a.b.example.com, not example.com.
bool host_matches(std::string_view pattern, std::string_view value) {
  if (pattern == "*") return true;
  if (pattern.starts_with("*.")) {
    const std::string_view suffix = pattern.substr(1);  // with its "."
    return value.size() > suffix.size() && value.ends_with(suffix);
  }
  return pattern == value;
}

bool rule_matches(const pe::PolicyRule& rule, const pe::MatchFields& request) {
  for (const pe::MatchDimension dimension : pe::kMatchDimensions) {
    const auto& pattern = rule.matches.get(dimension);
    if (!pattern) continue;
    const auto& value = request.get(dimension);
    if (!value || !identity_matches(dimension, *pattern, *value)) return false;
  }
  return true;
}

}  // namespace

std::expected<pe::Snapshot, std::string> read_snapshot(const json& snapshot) {
  if (!snapshot.is_object()) return std::unexpected(std::string("the snapshot is not a map"));
  const auto version = snapshot.find("schema_version");
  if (version == snapshot.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != static_cast<std::int64_t>(pe::kSnapshotSchemaVersion)) {
    return std::unexpected(std::string("unsupported schema_version"));
  }
  const auto rules = snapshot.find("rules");
  if (rules == snapshot.end() || !rules->is_array())
    return std::unexpected(std::string("rules is not a list"));
  std::vector<pe::RawPolicyRule> raw_rules;
  raw_rules.reserve(rules->size());
  for (std::size_t i = 0; i < rules->size(); ++i) {
    auto rule = read_rule((*rules)[i], i);
    if (!rule) return std::unexpected(rule.error());
    raw_rules.push_back(std::move(*rule));
  }
  const auto defaults = snapshot.find("defaults");
  if (defaults == snapshot.end() || !defaults->is_array()) {
    return std::unexpected(std::string("defaults is not a list"));
  }
  pe::RawPolicyDefaults raw_defaults;
  for (std::size_t i = 0; i < defaults->size(); ++i) {
    const json& entry = (*defaults)[i];
    const std::string where = "defaults[" + std::to_string(i) + "]";
    if (!entry.is_object()) return std::unexpected(where + " is not a map");
    auto kind_text = text(entry, "request_kind", where);
    if (!kind_text) return std::unexpected(kind_text.error());
    const auto kind = pe::parse_request_kind(*kind_text);
    if (!kind) return std::unexpected(where + ".request_kind is unknown: " + *kind_text);
    auto effect = text(entry, "effect", where);
    if (!effect) return std::unexpected(effect.error());
    raw_defaults.get(*kind) = std::move(*effect);
  }
  auto compiled = pe::compile_snapshot(std::move(raw_rules), std::move(raw_defaults));
  if (!compiled) return std::unexpected(pe::debug_string(compiled.error()));
  return std::move(*compiled);
}

bool identity_matches(pe::MatchDimension dimension, std::string_view pattern, std::string_view value) {
  return dimension == pe::MatchDimension::Host ? host_matches(pattern, value)
                                               : namespace_matches(pattern, value);
}

pe::MatchFields normalized_request(pe::MatchFields request) {
  if (request.host) {
    std::string& host = *request.host;
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host.ends_with('.')) host.pop_back();
  }
  for (const pe::MatchDimension dimension :
       {pe::MatchDimension::McpServer, pe::MatchDimension::McpTool, pe::MatchDimension::NativeTool}) {
    auto& value = request.get(dimension);
    if (value) value = pe::normalize_dotted_identity(*value);
  }
  return request;
}

PolicyDecision decide(const pe::Snapshot& snapshot, pe::RequestKind kind, const pe::MatchFields& request) {
  for (const pe::PolicyRule& rule : snapshot.rules(kind)) {
    if (rule_matches(rule, request)) return {.request_kind = kind, .effect = rule.effect, .rule_id = rule.id};
  }
  const bool allowed = snapshot.default_effect(kind) == pe::DefaultEffect::DefaultAllow;
  return {.request_kind = kind, .effect = allowed ? pe::PolicyEffect::Allow : pe::PolicyEffect::Block};
}

nlohmann::ordered_json decision_json(const PolicyDecision& decision) {
  return {{"request_kind", pe::wire_text(decision.request_kind)},
          {"decision", pe::wire_text(decision.effect)},
          {"rule_id",
           decision.rule_id ? nlohmann::ordered_json(*decision.rule_id) : nlohmann::ordered_json(nullptr)}};
}

nlohmann::ordered_json snapshot_summary(const pe::Snapshot& snapshot) {
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  nlohmann::ordered_json defaults = nlohmann::ordered_json::object();
  for (const pe::RequestKind kind : pe::kRequestKinds) {
    for (const pe::PolicyRule& rule : snapshot.rules(kind)) {
      nlohmann::ordered_json matches = nlohmann::ordered_json::object();
      for (const pe::MatchDimension dimension : pe::kMatchDimensions) {
        if (const auto& value = rule.matches.get(dimension))
          matches[std::string(pe::wire_text(dimension))] = *value;
      }
      rules.push_back({{"id", rule.id},
                       {"request_kind", pe::wire_text(kind)},
                       {"effect", pe::wire_text(rule.effect)},
                       {"matches", std::move(matches)}});
    }
    defaults[std::string(pe::wire_text(kind))] = pe::wire_text(snapshot.default_effect(kind));
  }
  return {{"rules", std::move(rules)}, {"defaults", std::move(defaults)}};
}

void PolicyInForce::set(pe::Snapshot snapshot) {
  auto next = std::make_shared<const pe::Snapshot>(std::move(snapshot));
  common::MutexLock lock(mutex_);
  snapshot_ = std::move(next);
}

std::shared_ptr<const pe::Snapshot> PolicyInForce::current() const {
  common::MutexLock lock(mutex_);
  return snapshot_;
}

}  // namespace taviscor::sidecar
