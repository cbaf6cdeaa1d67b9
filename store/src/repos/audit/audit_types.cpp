/*
 * Converts audit enums to their stored text and back, using a name's position in its table as the
 * enum's numeric value. The name_of overloads index the table directly, while the audit type,
 * action and threat level parsers scan it and turn an unknown text into the entry at index 0.
 * Feedback actions have no enum: their accepted spellings are reduced to two fixed texts, and an
 * unknown one yields nullopt.
 */
#include "taviscor/store/repos/audit_types.hpp"

#include <array>
#include <string>

namespace taviscor::store {
namespace {

// Each table's order must match its enum's numeric values, because name_of and the parsers cast
// between index and enum without a check.
constexpr std::array<std::string_view, 5> kAuditTypeNames{"request", "response", "tool", "mcp", "a2a"};
constexpr std::array<std::string_view, 4> kActionNames{"allow", "block", "translate", "hold"};
constexpr std::array<std::string_view, 3> kThreatLevelNames{"low", "medium", "high"};

// The index of `text` among `names`, or `fallback`.
template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view text, int fallback) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  return fallback;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view name_of(AuditType value) { return kAuditTypeNames[static_cast<std::size_t>(value)]; }
std::string_view name_of(Action value) { return kActionNames[static_cast<std::size_t>(value)]; }
std::string_view name_of(ThreatLevel value) { return kThreatLevelNames[static_cast<std::size_t>(value)]; }

AuditType parse_audit_type(std::string_view text) {
  return static_cast<AuditType>(index_of(kAuditTypeNames, text, 0));
}

Action parse_store_action(std::string_view text) {
  return static_cast<Action>(index_of(kActionNames, text, 0));
}

// Case is folded here only: "HIGH" gives index 2, whereas parse_store_action("BLOCK") matches
// nothing and gives index 0.
ThreatLevel parse_threat_level(std::string_view text) {
  return static_cast<ThreatLevel>(index_of(kThreatLevelNames, ascii_lower(text), 0));
}

// The returned views refer to string literals, so they stay valid after `lower` is destroyed.
std::optional<std::string_view> parse_feedback_user_action(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "override_allow" || lower == "allow") return "override_allow";
  if (lower == "override_block" || lower == "block") return "override_block";
  return std::nullopt;
}

}  // namespace taviscor::store
