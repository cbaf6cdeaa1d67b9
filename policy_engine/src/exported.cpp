/*
 * Builds the JSON document of an exported snapshot from the top down: the snapshot's overload
 * turns each list into an array, and each element is filled by the overload for its own type.
 * Every overload first replaces its target with an empty object, so nothing the target held before
 * survives.
 */
#include "taviscor/policy_engine/exported.hpp"

namespace taviscor::policy_engine {
namespace {

// An empty text stays "" and only an absent one becomes null, so the two remain distinct in the
// document.
template <class Json>
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class Json, class T>
Json list_to_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  Json list = Json::array();
  // Each element is appended as null and then filled in place through the returned reference,
  // which is used before the next append can move the array's storage.
  for (const T& item : items) to_json(list.emplace_back(), item);
  return list;
}

// The per-kind entries: {"request_kind": kind, <key>: value}, in that order.
template <class Json, class Value>
void kind_entry(Json& json, const std::string& request_kind, const char* key, const Value& value) {
  json = Json::object();
  json["request_kind"] = request_kind;
  json[key] = value;
}

}  // namespace

// One body for both JSON types: members are inserted in declared order, which
// an ordered_json keeps and a json sorts by name.
template <JsonValue Json>
void to_json(Json& json, const MatchFields& matches) {
  json = Json::object();
  for (const MatchDimension d : kMatchDimensions) {
    json[std::string(wire_text(d))] = optional_text<Json>(matches.get(d));
  }
}

template <JsonValue Json>
void to_json(Json& json, const ExportedRule& rule) {
  json = Json::object();
  json["id"] = rule.id;
  json["request_kind"] = rule.request_kind;
  json["effect"] = rule.effect;
  // The test is on presence, not on the number, so a creation time of 0 is written as 0.
  json["created_at"] = rule.created_at ? Json(*rule.created_at) : Json(nullptr);
  to_json(json["matches"], rule.matches);
}

template <JsonValue Json>
void to_json(Json& json, const ExportedDefault& entry) {
  kind_entry(json, entry.request_kind, "effect", entry.effect);
}

template <JsonValue Json>
void to_json(Json& json, const ExportedFinalStage& entry) {
  kind_entry(json, entry.request_kind, "stage", entry.stage);
}

template <JsonValue Json>
void to_json(Json& json, const ExportedMatchForms& entry) {
  kind_entry(json, entry.request_kind, "forms", entry.forms);
}

template <JsonValue Json>
void to_json(Json& json, const ExportedSnapshot& snapshot) {
  json = Json::object();
  json["schema_version"] = snapshot.schema_version;
  json["rules"] = list_to_json<Json>(snapshot.rules);
  json["defaults"] = list_to_json<Json>(snapshot.defaults);
  json["max_final_stages"] = list_to_json<Json>(snapshot.max_final_stages);
  json["allowed_match_forms"] = list_to_json<Json>(snapshot.allowed_match_forms);
}

// The only two JSON types the header admits.
#define TAVISCOR_POLICY_ENGINE_INSTANTIATE(Json)                 \
  template void to_json<Json>(Json&, const MatchFields&);        \
  template void to_json<Json>(Json&, const ExportedRule&);       \
  template void to_json<Json>(Json&, const ExportedDefault&);    \
  template void to_json<Json>(Json&, const ExportedFinalStage&); \
  template void to_json<Json>(Json&, const ExportedMatchForms&); \
  template void to_json<Json>(Json&, const ExportedSnapshot&);
// The templates' bodies are visible only in this source file, so other sources link against these
// instantiations. A new to_json overload needs its own line in the macro, or its callers fail to
// link.
TAVISCOR_POLICY_ENGINE_INSTANTIATE(nlohmann::json)
TAVISCOR_POLICY_ENGINE_INSTANTIATE(nlohmann::ordered_json)
#undef TAVISCOR_POLICY_ENGINE_INSTANTIATE

}  // namespace taviscor::policy_engine
