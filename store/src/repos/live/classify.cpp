// The signal tables of live monitoring and the pure functions over them.

#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"

#include "live_internal.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::store {
namespace {

// The last row, with an empty name, stands for every name not listed.
constexpr std::array<SignalTraits, 9> kSignals{{
    {"insufficient_host_signal", 1, "detecting", "running", true, "detection", "ai_gate", "early"},
    {"host_signal", 2, "detecting", "running", true, "detection", "ai_gate", "early"},
    {"auxiliary_ai_signal", 3, "detecting", "flagged", true, "extraction", "ai_gate", "early"},
    {"insufficient_data_extraction_signal", 3, "detecting", "flagged", true, "extraction", "intent", "mid"},
    {"mcp_extraction_signal", 4, "analyzing", "flagged", true, "mcp", "intent", "late"},
    {"full_extraction_signal", 4, "analyzing", "flagged", true, "response", "intent", "late"},
    {"policy_action_signal", 5, "done", "flagged", true, "policy", "ai_gate", "early"},
    {"pipeline_error", 0, "done", "running", false, "error", "ai_gate", "early"},
    {"", 0, "done", "running", true, "extraction", "ai_gate", "early"},
}};

// The bound is inclusive: 0.5 flags a flow, 0.49 leaves the status of the signal's table row.
constexpr double kFlaggedScore = 0.5;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A non-empty text other than "unknown".
bool is_present(const nlohmann::json* value) {
  // A missing member arrives as a null pointer, so callers can pass the result of live::member
  // straight in.
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return !text.empty() && !equals_ignoring_ascii_case(text, "unknown");
}

// The top-level "context", created as {} when missing; null when it exists
// but is not an object.
nlohmann::json* context_object(nlohmann::json& data) {
  auto it = data.find("context");
  // Only a missing "context" is created. One that holds a string, an array or null is left as it
  // is, and the caller then skips its write.
  if (it == data.end()) it = data.emplace("context", nlohmann::json::object()).first;
  return it->is_object() ? &*it : nullptr;
}

}  // namespace

// The reference points into a constant table with static storage, so callers may keep it. The
// fallback has level 0, phase "done" and status "running".
const SignalTraits& signal_traits(std::string_view signal_type) {
  for (const auto& row : kSignals) {
    if (row.name == signal_type) return row;
  }
  return kSignals.back();
}

std::uint8_t signal_level(std::string_view signal_type) { return signal_traits(signal_type).level; }

// A score can only raise the status, not lower it: host_signal with 0.5 becomes "flagged", but
// full_extraction_signal with 0.1 keeps the "flagged" of its row. pipeline_error has score_decides
// false, so it stays "running" even at 0.9.
std::string_view map_status(std::string_view signal_type, std::optional<double> score) {
  const SignalTraits& traits = signal_traits(signal_type);
  if (traits.score_decides && score && !std::isnan(*score) && *score >= kFlaggedScore) return "flagged";
  return traits.status;
}

// A tool call takes precedence over the signal's own event type, whatever the signal is. Only a
// JSON true counts; 1 or "true" is ignored, and the type test comes first because get<bool>()
// throws on other types.
std::string_view map_event_type(std::string_view signal_type, const nlohmann::json& data) {
  const nlohmann::json* analysis = live::member(data, "analysis");
  const nlohmann::json* has_tool_call = analysis ? live::member(*analysis, "has_tool_call") : nullptr;
  if (has_tool_call && has_tool_call->is_boolean() && has_tool_call->get<bool>()) return "tool";
  return signal_traits(signal_type).event_type;
}

// Fills gaps in a copy of the message and returns it. A value already there wins over the
// argument, except that an empty text, "unknown" in either case or a non-string counts as a gap
// and is overwritten.
nlohmann::json inject_monitoring_metadata(nlohmann::json data, const std::optional<std::string>& chat_id,
                                          const std::optional<std::string>& app_name,
                                          const std::optional<std::string>& host) {
  if (!data.is_object()) return data;
  if (chat_id) {
    if (!is_present(live::member(data, "chat_id"))) data["chat_id"] = *chat_id;
    const nlohmann::json* context = live::member(data, "context");
    // The nested chat_id is judged apart from the top-level one. With chat_id "b", {"chat_id":"a"}
    // keeps "a" at the top and gains {"context":{"chat_id":"b"}}.
    if (!(context && is_present(live::member(*context, "chat_id")))) {
      if (nlohmann::json* target = context_object(data)) (*target)["chat_id"] = *chat_id;
    }
  }
  if (app_name && !is_present(live::member(data, "app_name"))) data["app_name"] = *app_name;
  if (host) {
    if (nlohmann::json* target = context_object(data)) {
      if (!is_present(live::member(*target, "host"))) (*target)["host"] = *host;
    }
  }
  return data;
}

namespace {

// The two ranks differ for policy_action_signal alone, which is the highest at 5 in one and level
// with unlisted names at 0 in the other.
struct RankRow {
  std::string_view name;
  int rank;        // latest-per-flow query and the minimum
  int plain_rank;  // plain query
};

// These ranks are separate from the levels in kSignals: auxiliary_ai_signal has level 3 there but
// no row here, so it ranks 0. A change to one table does not carry over to the other.
constexpr std::array<RankRow, 6> kRanks{{
    {"insufficient_host_signal", 1, 1},
    {"host_signal", 2, 2},
    {"insufficient_data_extraction_signal", 3, 3},
    {"full_extraction_signal", 4, 4},
    {"mcp_extraction_signal", 4, 4},
    {"policy_action_signal", 5, 0},
}};

const RankRow* rank_row(std::string_view signal_type) {
  for (const auto& row : kRanks) {
    if (row.name == signal_type) return &row;
  }
  return nullptr;
}

}  // namespace

int monitoring_rank(std::string_view signal_type) {
  const RankRow* row = rank_row(signal_type);
  return row ? row->rank : 0;
}

int plain_monitoring_rank(std::string_view signal_type) {
  const RankRow* row = rank_row(signal_type);
  return row ? row->plain_rank : 0;
}

namespace live {

// Builds the SQL twin of monitoring_rank and plain_monitoring_rank from the same table, so a query
// and the C++ functions rank alike, including 0 for unlisted names. The plain form ends in "WHEN
// 'policy_action_signal' THEN 0 ELSE 0 END". `column` is pasted in unquoted, so it must be a
// column expression written in the code.
std::string rank_sql(std::string_view column, bool plain) {
  std::string sql = fmt::format("CASE {}", column);
  for (const auto& row : kRanks) {
    // The names are this table's own constants, never outside input.
    sql += fmt::format(" WHEN '{}' THEN {}", row.name, plain ? row.plain_rank : row.rank);
  }
  sql += " ELSE 0 END";
  return sql;
}

std::optional<nlohmann::json> parse_monitoring_json(std::string_view text) {
  // The one strict reader: invalid UTF-8 and nesting past the limit make the
  // text unreadable. The messages come from the proxy, and older versions
  // stored them as received: a repeated key keeps its last value, as their
  // readers did.
  auto value = common::parse_strict_json(
      text, {.max_depth = kMaxJsonDepth, .duplicate_keys = common::DuplicateKeys::keep_last});
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The pointer refers into `value` and lives no longer than it. Null means "not an object" or "no
// such key"; a member that holds JSON null still gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::string printable(std::string_view text) { return common::printable(text); }

}  // namespace live
}  // namespace taviscor::store
