#pragma once

// The classification of an audit, stored as lower-case name texts, and the
// lenient text parsers that read older rows.

#include <optional>
#include <string_view>

namespace taviscor::store {

// Stored as their names ("request", "response", "tool", "mcp", "a2a"); the
// values only fix the order.
enum class AuditType : int { request = 0, response = 1, tool = 2, mcp = 3, a2a = 4 };
// Stored as "allow", "block", "translate", "hold".
enum class Action : int { allow = 0, block = 1, translate = 2, hold = 3 };
// Stored as "low", "medium", "high".
enum class ThreatLevel : int { low = 0, medium = 1, high = 2 };

[[nodiscard]] std::string_view name_of(AuditType value);
[[nodiscard]] std::string_view name_of(Action value);
[[nodiscard]] std::string_view name_of(ThreatLevel value);

// Exact, case-sensitive names; anything else (the empty text too) is "request".
[[nodiscard]] AuditType parse_audit_type(std::string_view text);
// Exact, case-sensitive names; anything else is "allow".
[[nodiscard]] Action parse_store_action(std::string_view text);
// Names compared after ASCII lower-casing, untrimmed; anything else is "low".
[[nodiscard]] ThreatLevel parse_threat_level(std::string_view text);

// A user's decision as a feedback action: after ASCII lower-casing and
// without trimming, "override_allow" and "allow" give "override_allow",
// "override_block" and "block" give "override_block"; anything else none.
[[nodiscard]] std::optional<std::string_view> parse_feedback_user_action(std::string_view text);

}  // namespace taviscor::store
