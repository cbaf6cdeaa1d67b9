#include "taviscor/policy_engine/exported.hpp"

namespace taviscor::policy_engine {
namespace {

// One body for both JSON types: members are inserted in declared order, which
// an ordered_json keeps and a json sorts by name.
template <class Json>
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class Json>
void matches_to_json(Json& json, const MatchFields& matches) {
  json = Json::object();
  for (const MatchDimension d : kMatchDimensions) {
    json[std::string(wire_text(d))] = optional_text<Json>(matches.get(d));
  }
}

template <class Json>
void rule_to_json(Json& json, const ExportedRule& rule) {
  json = Json::object();
  json["id"] = rule.id;
  json["request_kind"] = rule.request_kind;
  json["effect"] = rule.effect;
  json["created_at"] = rule.created_at ? Json(*rule.created_at) : Json(nullptr);
  matches_to_json(json["matches"], rule.matches);
}

template <class Json>
void default_to_json(Json& json, const ExportedDefault& entry) {
  json = Json::object();
  json["request_kind"] = entry.request_kind;
  json["effect"] = entry.effect;
}

template <class Json>
void stage_to_json(Json& json, const ExportedFinalStage& entry) {
  json = Json::object();
  json["request_kind"] = entry.request_kind;
  json["stage"] = entry.stage;
}

template <class Json>
void forms_to_json(Json& json, const ExportedMatchForms& entry) {
  json = Json::object();
  json["request_kind"] = entry.request_kind;
  json["forms"] = entry.forms;
}

template <class Json, class T, class Convert>
Json list_to_json(const std::vector<T>& items, Convert convert) {
  Json list = Json::array();
  for (const T& item : items) convert(list.emplace_back(), item);
  return list;
}

template <class Json>
void snapshot_to_json(Json& json, const ExportedSnapshot& snapshot) {
  json = Json::object();
  json["schema_version"] = snapshot.schema_version;
  json["rules"] = list_to_json<Json>(snapshot.rules, rule_to_json<Json>);
  json["defaults"] = list_to_json<Json>(snapshot.defaults, default_to_json<Json>);
  json["max_final_stages"] = list_to_json<Json>(snapshot.max_final_stages, stage_to_json<Json>);
  json["allowed_match_forms"] = list_to_json<Json>(snapshot.allowed_match_forms, forms_to_json<Json>);
}

}  // namespace

void to_json(nlohmann::json& json, const MatchFields& matches) { matches_to_json(json, matches); }
void to_json(nlohmann::ordered_json& json, const MatchFields& matches) { matches_to_json(json, matches); }
void to_json(nlohmann::json& json, const ExportedRule& rule) { rule_to_json(json, rule); }
void to_json(nlohmann::ordered_json& json, const ExportedRule& rule) { rule_to_json(json, rule); }
void to_json(nlohmann::json& json, const ExportedDefault& entry) { default_to_json(json, entry); }
void to_json(nlohmann::ordered_json& json, const ExportedDefault& entry) { default_to_json(json, entry); }
void to_json(nlohmann::json& json, const ExportedFinalStage& entry) { stage_to_json(json, entry); }
void to_json(nlohmann::ordered_json& json, const ExportedFinalStage& entry) { stage_to_json(json, entry); }
void to_json(nlohmann::json& json, const ExportedMatchForms& entry) { forms_to_json(json, entry); }
void to_json(nlohmann::ordered_json& json, const ExportedMatchForms& entry) { forms_to_json(json, entry); }
void to_json(nlohmann::json& json, const ExportedSnapshot& snapshot) { snapshot_to_json(json, snapshot); }
void to_json(nlohmann::ordered_json& json, const ExportedSnapshot& snapshot) { snapshot_to_json(json, snapshot); }

}  // namespace taviscor::policy_engine
