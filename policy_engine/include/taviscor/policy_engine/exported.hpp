#pragma once

// The exported snapshot: the plain document handed to the proxy sidecar.
// Every text is a wire text; lists keep the engine's export order.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/policy_engine/types.hpp"

namespace taviscor::policy_engine {

struct ExportedRule {
  std::string id;
  std::string request_kind;                // Wire text of the request kind.
  std::string effect;                      // "allow" or "block".
  std::optional<std::int64_t> created_at;  // Unix milliseconds; absent when the id has none.
  MatchFields matches;                     // Normalised as in the snapshot.
  friend bool operator==(const ExportedRule&, const ExportedRule&) = default;
};

struct ExportedDefault {
  std::string request_kind;
  std::string effect;  // "default_allow" or "default_block".
  friend bool operator==(const ExportedDefault&, const ExportedDefault&) = default;
};

struct ExportedFinalStage {
  std::string request_kind;
  std::string stage;
  friend bool operator==(const ExportedFinalStage&, const ExportedFinalStage&) = default;
};

struct ExportedMatchForms {
  std::string request_kind;
  std::vector<std::vector<std::string>> forms;  // Each form a list of dimension wire texts.
  friend bool operator==(const ExportedMatchForms&, const ExportedMatchForms&) = default;
};

struct ExportedSnapshot {
  std::uint32_t schema_version = 1;
  std::vector<ExportedRule> rules;
  std::vector<ExportedDefault> defaults;
  std::vector<ExportedFinalStage> max_final_stages;
  std::vector<ExportedMatchForms> allowed_match_forms;
  friend bool operator==(const ExportedSnapshot&, const ExportedSnapshot&) = default;
};

inline constexpr std::uint32_t kSnapshotSchemaVersion = 1;

// JSON forms (found by nlohmann's ADL: `nlohmann::ordered_json j = exported;`),
// defined for nlohmann::json and nlohmann::ordered_json.
// Objects are built member by member in the declared order above:
//   snapshot: schema_version, rules, defaults, max_final_stages, allowed_match_forms
//   rule:     id, request_kind, effect, created_at, matches
//   matches:  app, host, mcp_server, mcp_tool, native_tool (always all five)
//   default:  request_kind, effect;  stage: request_kind, stage;  forms: request_kind, forms
// Absent values are null. An ordered_json keeps that order; a plain json
// sorts members by name, which is the ascending byte order of the snapshot
// frame. Text is copied as bytes: dump with the replace error handler when a
// rule id or match value may not be valid UTF-8.
template <class Json>
concept JsonValue = std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>;

template <JsonValue Json>
void to_json(Json& json, const MatchFields& matches);
template <JsonValue Json>
void to_json(Json& json, const ExportedRule& rule);
template <JsonValue Json>
void to_json(Json& json, const ExportedDefault& entry);
template <JsonValue Json>
void to_json(Json& json, const ExportedFinalStage& entry);
template <JsonValue Json>
void to_json(Json& json, const ExportedMatchForms& entry);
template <JsonValue Json>
void to_json(Json& json, const ExportedSnapshot& snapshot);

}  // namespace taviscor::policy_engine
