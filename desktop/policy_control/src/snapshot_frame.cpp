/*
 * Turns the stored policy into the message that subscribers receive. The repo computes a payload
 * from the store, snapshot_frame_value lays it out as a tree of maps and arrays, and the message
 * encoder turns that tree into bytes. Nothing is kept between calls, so each build asks the repo
 * afresh.
 */
#include "taviscor/desktop/policy_control/snapshot_frame.hpp"

#include "taviscor/protocol/message_value.hpp"

namespace taviscor::desktop::policy_control {
namespace {

using Value = nlohmann::ordered_json;

// An absent text becomes an explicit null, so a rule carries the same five match keys whether or
// not they are set.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Each map below is filled in ascending byte order of its keys: ordered_json
// keeps insertion order and the encoder writes it as it stands.
Value rule_value(const store::PolicySnapshotRule& rule) {
  Value matches = Value::object();
  matches["app"] = optional_text(rule.matches.app);
  matches["host"] = optional_text(rule.matches.host);
  matches["mcp_server"] = optional_text(rule.matches.mcp_server);
  matches["mcp_tool"] = optional_text(rule.matches.mcp_tool);
  matches["native_tool"] = optional_text(rule.matches.native_tool);

  Value out = Value::object();
  out["created_at"] = rule.created_at ? Value(*rule.created_at) : Value(nullptr);
  out["effect"] = rule.effect;
  out["id"] = rule.id;
  out["matches"] = std::move(matches);
  out["request_kind"] = rule.request_kind;
  return out;
}

}  // namespace

// Arrays keep the payload's order; only map keys are sorted. That sorting is done by hand, so a
// new key must go in its sorted place: "forms" comes before "request_kind", but "stage" comes
// after it.
Value snapshot_frame_value(const store::PolicyEngineSnapshotPayload& payload) {
  Value forms = Value::array();
  for (const auto& entry : payload.allowed_match_forms) {
    Value record = Value::object();
    record["forms"] = entry.forms;
    record["request_kind"] = entry.request_kind;
    forms.push_back(std::move(record));
  }
  Value defaults = Value::array();
  for (const auto& entry : payload.defaults) {
    Value record = Value::object();
    record["effect"] = entry.effect;
    record["request_kind"] = entry.request_kind;
    defaults.push_back(std::move(record));
  }
  Value stages = Value::array();
  for (const auto& entry : payload.max_final_stages) {
    Value record = Value::object();
    record["request_kind"] = entry.request_kind;
    record["stage"] = entry.stage;
    stages.push_back(std::move(record));
  }
  Value rules = Value::array();
  for (const auto& rule : payload.rules) rules.push_back(rule_value(rule));

  Value snapshot = Value::object();
  snapshot["allowed_match_forms"] = std::move(forms);
  snapshot["defaults"] = std::move(defaults);
  snapshot["max_final_stages"] = std::move(stages);
  snapshot["rules"] = std::move(rules);
  snapshot["schema_version"] = payload.schema_version;

  Value envelope = Value::object();
  envelope["snapshot"] = std::move(snapshot);
  envelope["type"] = "policy_engine_snapshot";
  return envelope;
}

std::string encode_snapshot_frame(const store::PolicyEngineSnapshotPayload& payload) {
  return protocol::encode_message_value(snapshot_frame_value(payload));
}

// There are three outcomes: an error text when the policy cannot be built, an empty optional when
// there is no store, or the encoded bytes. The empty optional counts as success, so a caller tests
// the expected first and the optional second.
std::expected<std::optional<std::string>, std::string> build_policy_engine_snapshot_frame(
    const std::optional<store::TaviscorStore>& store) {
  if (!store) return std::optional<std::string>();
  auto payload = store::PolicyRepo(*store).build_policy_engine_snapshot();
  if (!payload) return std::unexpected(std::string(payload.error().message()));
  return std::optional<std::string>(encode_snapshot_frame(*payload));
}

}  // namespace taviscor::desktop::policy_control
