#pragma once

// The built-in rule tables of the rule pipelines. Static and read-only; the
// order of each table is its priority order.
//
// Patterns are in the rules' own dialect: Perl-style syntax with inline flags,
// counted repetition and bracket classes; Unicode-aware \d \w \s \S \b;
// leftmost-first; "$" only at the very end of the text unless multi-line.

#include <cstdint>
#include <span>
#include <string_view>

namespace taviscor::core::heuristics {

// Confirms a candidate match; see validators.hpp.
using Validator = bool (*)(std::string_view candidate);

// A prompt-injection rule.
struct PatternRule {
  std::string_view id;
  std::string_view pattern;
};

// A personal-data or credential rule: matches become entities of `label`
// when the validator (if any) accepts them.
struct EntityRule {
  std::string_view id;
  std::string_view pattern;
  std::string_view label;
  Validator validator = nullptr;
};

// A tool-call rule. Only `argument_pattern` takes part in the test; the
// tool-name pattern and severity travel with the rule unread.
struct ToolPolicyRule {
  std::string_view id;
  std::string_view tool_pattern;
  std::string_view argument_pattern;
  std::uint8_t severity = 0;
};

[[nodiscard]] std::span<const PatternRule> pi_rules();              // 46 rules
[[nodiscard]] std::span<const EntityRule> pii_rules();              // 15 rules
[[nodiscard]] std::span<const EntityRule> dlp_rules();              // 27 rules
[[nodiscard]] std::span<const ToolPolicyRule> tool_policy_rules();  // 16 rules

}  // namespace taviscor::core::heuristics
