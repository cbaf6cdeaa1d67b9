#pragma once

// The policy engine's vocabulary: request kinds, match dimensions, effects,
// the match values of a rule, and the fixed per-kind tables (allowed match
// forms, max final stages) that every snapshot carries.
//
// Every enumeration has a fixed order (its explicit value); that order is the
// order of checks and of export, so the values must never be renumbered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taviscor::policy_engine {

enum class RequestKind : std::uint8_t {
  PlainNetworkRequest = 0,  // "plain_network_request"
  McpInitialize = 1,        // "mcp_initialize"
  McpToolsList = 2,         // "mcp_tools_list"
  McpToolsCall = 3,         // "mcp_tools_call"
  NativeToolCall = 4,       // "native_tool_call"
};
inline constexpr std::size_t kRequestKindCount = 5;
inline constexpr std::array<RequestKind, kRequestKindCount> kRequestKinds = {
    RequestKind::PlainNetworkRequest, RequestKind::McpInitialize, RequestKind::McpToolsList,
    RequestKind::McpToolsCall, RequestKind::NativeToolCall};

enum class MatchDimension : std::uint8_t {
  App = 0,         // "app"
  Host = 1,        // "host"
  McpServer = 2,   // "mcp_server"
  McpTool = 3,     // "mcp_tool"
  NativeTool = 4,  // "native_tool"
};
inline constexpr std::size_t kMatchDimensionCount = 5;
inline constexpr std::array<MatchDimension, kMatchDimensionCount> kMatchDimensions = {
    MatchDimension::App, MatchDimension::Host, MatchDimension::McpServer, MatchDimension::McpTool,
    MatchDimension::NativeTool};

// The effect of one rule.
enum class PolicyEffect : std::uint8_t { Allow = 0, Block = 1 };  // "allow", "block"

// What applies to a request of a kind when no rule decides.
enum class DefaultEffect : std::uint8_t {
  DefaultAllow = 0,
  DefaultBlock = 1
};  // "default_allow", "default_block"

// Wire texts ("plain_network_request", "app", "allow", "default_block", ...).
[[nodiscard]] std::string_view wire_text(RequestKind kind);
[[nodiscard]] std::string_view wire_text(MatchDimension dimension);
[[nodiscard]] std::string_view wire_text(PolicyEffect effect);
[[nodiscard]] std::string_view wire_text(DefaultEffect effect);

// Value names as the debug rendering of errors writes them ("PlainNetworkRequest", "McpTool", ...).
[[nodiscard]] std::string_view value_name(RequestKind kind);
[[nodiscard]] std::string_view value_name(MatchDimension dimension);

// Exact, case-sensitive byte comparison with the wire texts; no trimming.
[[nodiscard]] std::optional<RequestKind> parse_request_kind(std::string_view text);
[[nodiscard]] std::optional<MatchDimension> parse_match_dimension(std::string_view text);
[[nodiscard]] std::optional<PolicyEffect> parse_policy_effect(std::string_view text);
[[nodiscard]] std::optional<DefaultEffect> parse_default_effect(std::string_view text);

// The five optional match values of a rule, in dimension order. An absent
// value and an empty text differ: an empty text counts as present.
struct MatchFields {
  std::optional<std::string> app;
  std::optional<std::string> host;
  std::optional<std::string> mcp_server;
  std::optional<std::string> mcp_tool;
  std::optional<std::string> native_tool;

  [[nodiscard]] const std::optional<std::string>& get(MatchDimension dimension) const;
  [[nodiscard]] std::optional<std::string>& get(MatchDimension dimension);

  // The present dimensions, in dimension order (the rule's match form).
  [[nodiscard]] std::vector<MatchDimension> dimensions() const;

  // The first value that breaks its identity rule, with a copy of it, checked
  // in the order app, host, mcp_tool, native_tool; nothing when all pass.
  // app and host are judged as they are; mcp_tool and native_tool by their
  // normalised value (which is also the value reported), so raw and
  // normalised fields give the same answer. mcp_server has no identity rule.
  [[nodiscard]] std::optional<std::pair<MatchDimension, std::string>> invalid_identity() const;

  friend bool operator==(const MatchFields&, const MatchFields&) = default;
};

// A rule as the store hands it over: texts not yet validated.
struct RawPolicyRule {
  std::optional<std::int64_t> created_at;  // Unix milliseconds.
  std::string id;
  std::string request_kind;
  std::string effect;
  MatchFields matches;

  friend bool operator==(const RawPolicyRule&, const RawPolicyRule&) = default;
};

// One default effect text per request kind, in request kind order; the store
// passes the empty text for a kind without a stored default.
struct RawPolicyDefaults {
  std::string plain_network_request;
  std::string mcp_initialize;
  std::string mcp_tools_list;
  std::string mcp_tools_call;
  std::string native_tool_call;

  [[nodiscard]] const std::string& get(RequestKind kind) const;
  [[nodiscard]] std::string& get(RequestKind kind);
};

// A converted rule. Creation times are not here: they live in the snapshot's
// own table, keyed by rule id.
struct PolicyRule {
  std::string id;
  MatchFields matches;
  PolicyEffect effect = PolicyEffect::Allow;
  RequestKind request_kind = RequestKind::PlainNetworkRequest;

  // The rule with mcp_server, mcp_tool and native_tool (when present)
  // replaced by normalize_dotted_identity of their value; app and host stay.
  [[nodiscard]] PolicyRule normalized() const&;
  [[nodiscard]] PolicyRule normalized() &&;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

using MatchForm = std::vector<MatchDimension>;

// The fixed table of match forms a rule of `kind` may have, in table order,
// each form in dimension order. The reference stays valid for the process.
[[nodiscard]] const std::vector<MatchForm>& allowed_match_forms(RequestKind kind);

// True when `dimensions` (in dimension order) equals one of the kind's forms.
[[nodiscard]] bool is_allowed_match_form(RequestKind kind, std::span<const MatchDimension> dimensions);

// The fixed final stage per request kind ("transport_observed", "protocol_parsed", "tool_resolved").
[[nodiscard]] std::string_view max_final_stage(RequestKind kind);

}  // namespace taviscor::policy_engine
