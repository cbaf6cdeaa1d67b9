/*
 * Builds raw rules and defaults with valid values filled in, so that a test spells out just the
 * part it is about.
 */
#pragma once

// Builders for compile inputs, shared by the policy engine's tests.

#include <cstdint>
#include <optional>
#include <string>

#include "taviscor/policy_engine/types.hpp"

namespace taviscor::policy_engine::testing {

// The optional time is the last parameter so callers can omit it, but it is the first field of the
// record.
inline RawPolicyRule raw_rule(std::string id, std::string request_kind, std::string effect,
                              MatchFields matches, std::optional<std::int64_t> created_at = std::nullopt) {
  return RawPolicyRule{created_at, std::move(id), std::move(request_kind), std::move(effect),
                       std::move(matches)};
}

// The five fields get the same text, so their order does not matter here.
inline RawPolicyDefaults all_defaults(const std::string& effect) {
  return RawPolicyDefaults{effect, effect, effect, effect, effect};
}

inline RawPolicyDefaults allow_defaults() { return all_defaults("default_allow"); }

// A value that passes the identity rule of `dimension`.
inline std::string valid_value(MatchDimension dimension) {
  switch (dimension) {
    case MatchDimension::App:
      return "com.example.app";
    case MatchDimension::Host:
      return "api.example.com";
    case MatchDimension::McpServer:
      return "github";
    case MatchDimension::McpTool:
      return "github.create.issue";
    case MatchDimension::NativeTool:
      return "fs.read";
  }
  // Reached only for a value outside the enumeration; the switch has no default label, which lets
  // compilers warn about a missing dimension.
  return {};
}

}  // namespace taviscor::policy_engine::testing
