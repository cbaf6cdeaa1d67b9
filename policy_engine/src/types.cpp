/*
 * Turns the policy enums into wire text and back, decides which sets of match dimensions a request
 * kind accepts, and normalizes and checks the identity values of rules. The text tables are
 * indexed by enumerator value, so table order and enum order have to change together. Snapshot
 * compilation parses the raw texts, then normalizes each rule, tests its dimensions against the
 * form masks and checks its identities. Export reads the same tables in the other direction.
 */
#include "taviscor/policy_engine/types.hpp"

#include <cstdint>

#include "taviscor/policy_engine/identity.hpp"

namespace taviscor::policy_engine {
namespace {

// Entry i belongs to the enumerator with value i, for writing and for parsing. Moving an entry
// without moving its enumerator still compiles, but gives a kind the text of another.
constexpr std::array<std::string_view, kRequestKindCount> kRequestKindWire = {
    "plain_network_request", "mcp_initialize", "mcp_tools_list", "mcp_tools_call", "native_tool_call"};
constexpr std::array<std::string_view, kRequestKindCount> kRequestKindNames = {
    "PlainNetworkRequest", "McpInitialize", "McpToolsList", "McpToolsCall", "NativeToolCall"};
constexpr std::array<std::string_view, kMatchDimensionCount> kDimensionWire = {"app", "host", "mcp_server",
                                                                               "mcp_tool", "native_tool"};
constexpr std::array<std::string_view, kMatchDimensionCount> kDimensionNames = {"App", "Host", "McpServer",
                                                                                "McpTool", "NativeTool"};
constexpr std::array<std::string_view, kRequestKindCount> kFinalStages = {
    "transport_observed", "protocol_parsed", "protocol_parsed", "tool_resolved", "tool_resolved"};

// Match forms as bit sets of dimensions (bit = dimension order). Since both a
// rule's dimensions and a form are in dimension order, equal sets mean equal
// lists element by element.
using FormMask = std::uint8_t;
// Distinct dimensions get distinct bits, so App (0) gives 1 and McpTool (3) gives 8. The cast to
// eight bits would drop the bit of a ninth dimension.
constexpr FormMask bit(MatchDimension d) { return static_cast<FormMask>(1u << static_cast<unsigned>(d)); }
constexpr FormMask kApp = bit(MatchDimension::App);
constexpr FormMask kHost = bit(MatchDimension::Host);
constexpr FormMask kServer = bit(MatchDimension::McpServer);
constexpr FormMask kTool = bit(MatchDimension::McpTool);
constexpr FormMask kNative = bit(MatchDimension::NativeTool);

// The order within these lists is visible outside: allowed_match_forms keeps it and export writes
// it. No list holds an empty mask, so a rule without any match value is refused for every kind.
constexpr std::array<FormMask, 3> kPlainForms = {kApp | kHost, kHost, kApp};
constexpr std::array<FormMask, 7> kMcpServerForms = {
    kApp | kHost | kServer, kApp | kServer, kHost | kServer, kServer, kApp | kHost, kHost, kApp};
// A tool may stand alone or with an app, but a host joins it only when the server is given too:
// {Host, McpTool} is refused. {McpServer} without a tool is refused as well, although
// kMcpServerForms accepts it.
constexpr std::array<FormMask, 9> kMcpToolForms = {kApp | kHost | kServer | kTool,
                                                   kApp | kServer | kTool,
                                                   kHost | kServer | kTool,
                                                   kServer | kTool,
                                                   kApp | kTool,
                                                   kTool,
                                                   kApp | kHost,
                                                   kHost,
                                                   kApp};
constexpr std::array<FormMask, 3> kNativeForms = {kApp | kNative, kNative, kApp};

std::span<const FormMask> form_masks(RequestKind kind) {
  switch (kind) {
    case RequestKind::PlainNetworkRequest:
      return kPlainForms;
    case RequestKind::McpInitialize:
    case RequestKind::McpToolsList:
      return kMcpServerForms;
    case RequestKind::McpToolsCall:
      return kMcpToolForms;
    case RequestKind::NativeToolCall:
      return kNativeForms;
  }
  // Reached only by a value outside the enumerators; the empty span then makes
  // is_allowed_match_form return false.
  return {};
}

std::size_t index(RequestKind kind) { return static_cast<std::size_t>(kind); }
std::size_t index(MatchDimension dimension) { return static_cast<std::size_t>(dimension); }

template <class Enum, std::size_t N>
std::optional<Enum> parse_wire(std::string_view text, const std::array<std::string_view, N>& wire) {
  for (std::size_t i = 0; i < N; ++i) {
    // The comparison is exact, with no trimming or case folding: "Block" and
    // "plain_network_request " find no entry and give nullopt.
    if (wire[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// An absent value stays absent and a present one stays present, so normalizing never changes which
// dimensions a rule has.
void normalize_in_place(std::optional<std::string>& value) {
  if (value) *value = normalize_dotted_identity(*value);
}

}  // namespace

std::string_view wire_text(RequestKind kind) { return kRequestKindWire.at(index(kind)); }
std::string_view wire_text(MatchDimension dimension) { return kDimensionWire.at(index(dimension)); }
std::string_view wire_text(PolicyEffect effect) { return effect == PolicyEffect::Allow ? "allow" : "block"; }
std::string_view wire_text(DefaultEffect effect) {
  return effect == DefaultEffect::DefaultAllow ? "default_allow" : "default_block";
}

std::string_view value_name(RequestKind kind) { return kRequestKindNames.at(index(kind)); }
std::string_view value_name(MatchDimension dimension) { return kDimensionNames.at(index(dimension)); }

std::optional<RequestKind> parse_request_kind(std::string_view text) {
  return parse_wire<RequestKind>(text, kRequestKindWire);
}
std::optional<MatchDimension> parse_match_dimension(std::string_view text) {
  return parse_wire<MatchDimension>(text, kDimensionWire);
}
std::optional<PolicyEffect> parse_policy_effect(std::string_view text) {
  // The position becomes the enum value, so Allow must be 0 and Block 1. The temporary array may
  // die with the call, as the result holds no view into it.
  return parse_wire<PolicyEffect>(text, std::array<std::string_view, 2>{"allow", "block"});
}
std::optional<DefaultEffect> parse_default_effect(std::string_view text) {
  return parse_wire<DefaultEffect>(text, std::array<std::string_view, 2>{"default_allow", "default_block"});
}

const std::optional<std::string>& MatchFields::get(MatchDimension dimension) const {
  switch (dimension) {
    case MatchDimension::App:
      return app;
    case MatchDimension::Host:
      return host;
    case MatchDimension::McpServer:
      return mcp_server;
    case MatchDimension::McpTool:
      return mcp_tool;
    case MatchDimension::NativeTool:
      return native_tool;
  }
  return native_tool;  // Unreachable: every enumerator is handled above.
}

std::optional<std::string>& MatchFields::get(MatchDimension dimension) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting const away is valid because this overload runs only on a non-const object.
  return const_cast<std::optional<std::string>&>(std::as_const(*this).get(dimension));
}

std::vector<MatchDimension> MatchFields::dimensions() const {
  std::vector<MatchDimension> present;
  for (const MatchDimension d : kMatchDimensions) {
    // Presence counts, not content: an empty string still adds its dimension.
    if (get(d)) present.push_back(d);
  }
  return present;
}

// Reports the first failure in the order app, host, mcp_tool, native_tool; mcp_server is not
// checked here. App and host are tested and returned as they stand, the two tool names in
// normalized form.
std::optional<std::pair<MatchDimension, std::string>> MatchFields::invalid_identity() const {
  if (app && !is_dotted_identifier(*app)) return std::pair{MatchDimension::App, *app};
  if (host) {
    const std::string_view h = *host;
    bool valid = h == "*";
    if (!valid && h.starts_with("*.")) {
      const std::string_view rest = h.substr(2);
      // Just one leading wildcard label is taken off: "*.a.com" is judged by "a.com", while
      // "*.*.com" leaves "*.com" and is refused here.
      valid = !(rest.size() >= 2 && rest.starts_with("*.")) && is_literal_host(rest);
    } else if (!valid) {
      valid = is_literal_host(h);
    }
    if (!valid) return std::pair{MatchDimension::Host, *host};
  }
  for (const MatchDimension d : {MatchDimension::McpTool, MatchDimension::NativeTool}) {
    if (const auto& value = get(d)) {
      std::string normalized = normalize_dotted_identity(*value);
      if (!is_dotted_identifier(normalized)) return std::pair{d, std::move(normalized)};
    }
  }
  return std::nullopt;
}

const std::string& RawPolicyDefaults::get(RequestKind kind) const {
  switch (kind) {
    case RequestKind::PlainNetworkRequest:
      return plain_network_request;
    case RequestKind::McpInitialize:
      return mcp_initialize;
    case RequestKind::McpToolsList:
      return mcp_tools_list;
    case RequestKind::McpToolsCall:
      return mcp_tools_call;
    case RequestKind::NativeToolCall:
      return native_tool_call;
  }
  return native_tool_call;  // Unreachable: every enumerator is handled above.
}

std::string& RawPolicyDefaults::get(RequestKind kind) {
  return const_cast<std::string&>(std::as_const(*this).get(kind));
}

// Copies first, then runs the rvalue overload on the copy, so the steps exist in one place and the
// original stays untouched.
PolicyRule PolicyRule::normalized() const& { return PolicyRule(*this).normalized(); }

// Leaves app and host as they are. Compilation calls this before it builds match keys, so
// "Create_Issue" and "create.issue" end up as the same tool when conflicts are looked for.
PolicyRule PolicyRule::normalized() && {
  normalize_in_place(matches.mcp_server);
  normalize_in_place(matches.mcp_tool);
  normalize_in_place(matches.native_tool);
  return std::move(*this);
}

const std::vector<MatchForm>& allowed_match_forms(RequestKind kind) {
  // Built once from the bit-set table; static initialisation is thread-safe.
  static const std::array<std::vector<MatchForm>, kRequestKindCount> tables = [] {
    std::array<std::vector<MatchForm>, kRequestKindCount> built;
    for (const RequestKind k : kRequestKinds) {
      for (const FormMask mask : form_masks(k)) {
        MatchForm form;
        for (const MatchDimension d : kMatchDimensions) {
          if (mask & bit(d)) form.push_back(d);
        }
        built[index(k)].push_back(std::move(form));
      }
    }
    return built;
  }();
  return tables.at(index(kind));
}

// Folds the list into a mask and looks for an equal form. For a plain network request, {App,
// McpTool} gives 1 | 8 = 9, which is none of 3, 2 and 1, so it is refused. An empty list gives 0
// and is refused too.
bool is_allowed_match_form(RequestKind kind, std::span<const MatchDimension> dimensions) {
  FormMask mask = 0;
  MatchDimension previous{};
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    // A list out of dimension order, or with a repeat, equals no form.
    if (i > 0 && dimensions[i] <= previous) return false;
    previous = dimensions[i];
    mask |= bit(dimensions[i]);
  }
  for (const FormMask form : form_masks(kind)) {
    if (form == mask) return true;
  }
  return false;
}

std::string_view max_final_stage(RequestKind kind) { return kFinalStages.at(index(kind)); }

}  // namespace taviscor::policy_engine
