#pragma once

// Why a compilation failed. The errors carry no message text of their own,
// only a structured debug rendering (debug_string) that the store keeps as
// the detail of its own error; it names rule ids and offending match values
// and is meant for diagnostics, never for the user interface.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/policy_engine/types.hpp"

namespace taviscor::policy_engine {

// A failure of the validation of converted rules and defaults.
struct SnapshotError {
  struct MissingDefaultEffect {
    RequestKind request_kind;
    friend bool operator==(const MissingDefaultEffect&, const MissingDefaultEffect&) = default;
  };
  struct InvalidMatchForm {
    std::string rule_id;
    RequestKind request_kind;
    std::vector<MatchDimension> dimensions;  // The rule's present dimensions, in dimension order.
    friend bool operator==(const InvalidMatchForm&, const InvalidMatchForm&) = default;
  };
  struct ConflictingRules {
    std::string first_rule_id;   // The earlier, accepted rule.
    std::string second_rule_id;  // The later rule, which was refused.
    friend bool operator==(const ConflictingRules&, const ConflictingRules&) = default;
  };
  struct InvalidIdentity {
    std::string rule_id;
    MatchDimension dimension;
    std::string value;  // The offending text as it stood after normalisation.
    friend bool operator==(const InvalidIdentity&, const InvalidIdentity&) = default;
  };
  using Variant = std::variant<MissingDefaultEffect, InvalidMatchForm, ConflictingRules, InvalidIdentity>;

  Variant variant;
  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

// The error of compile_snapshot.
struct CompileSnapshotError {
  struct UnknownRequestKind {
    std::string value;  // The rule's request_kind text.
    friend bool operator==(const UnknownRequestKind&, const UnknownRequestKind&) = default;
  };
  struct UnknownPolicyEffect {
    std::string rule_id;
    std::string value;  // The rule's effect text.
    friend bool operator==(const UnknownPolicyEffect&, const UnknownPolicyEffect&) = default;
  };
  struct UnknownDefaultEffect {
    RequestKind request_kind;
    std::string value;  // The default's text.
    friend bool operator==(const UnknownDefaultEffect&, const UnknownDefaultEffect&) = default;
  };
  struct Snapshot {
    SnapshotError source;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  using Variant = std::variant<UnknownRequestKind, UnknownPolicyEffect, UnknownDefaultEffect, Snapshot>;

  Variant variant;
  friend bool operator==(const CompileSnapshotError&, const CompileSnapshotError&) = default;
};

// The variant name followed by its fields in declaration order, e.g.
//   Snapshot { source: InvalidMatchForm { rule_id: "r1", request_kind: PlainNetworkRequest, dimensions: [App,
//   McpTool] } }
// Texts are quoted with `"` and `\` escaped, \t \r \n \0 as such, other
// control characters as \u{hex}, and bytes that are not UTF-8 as \x{hex}.
[[nodiscard]] std::string debug_string(const SnapshotError& error);
[[nodiscard]] std::string debug_string(const CompileSnapshotError& error);

// One sentence for the person who asked for the change that failed, e.g.
//   the new rule conflicts with rule "01ALLOW": both match the same requests with opposite effects
// A rule whose id is `new_rule_id` (when given) is called "the new rule".
[[nodiscard]] std::string user_text(const CompileSnapshotError& error, std::string_view new_rule_id = {});

}  // namespace taviscor::policy_engine
