/*
 * Pins the exact text of the two renderings of a compile error: debug_string, which shows variant
 * and field names, and user_text, which gives a sentence. Both tests named EveryVariant walk a
 * table of errors with their expected strings, and a further test covers the escaping of unusual
 * bytes.
 */
#include "taviscor/policy_engine/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taviscor::policy_engine {
namespace {

using E = CompileSnapshotError;
using S = SnapshotError;

// Wraps a validation error the way fail_validation does in compilation, which is why the expected
// debug texts begin with "Snapshot { source:".
E validation(S::Variant error) { return E{E::Snapshot{S{std::move(error)}}}; }

struct DebugCase {
  E error;
  std::string expected;
};

TEST(DebugString, EveryVariant) {
  const DebugCase cases[] = {
      {E{E::UnknownRequestKind{"plain_network_request "}},
       R"(UnknownRequestKind { value: "plain_network_request " })"},
      {E{E::UnknownPolicyEffect{"r1", "Block"}}, R"(UnknownPolicyEffect { rule_id: "r1", value: "Block" })"},
      {E{E::UnknownDefaultEffect{RequestKind::McpToolsList, ""}},
       R"(UnknownDefaultEffect { request_kind: McpToolsList, value: "" })"},
      {validation(S::MissingDefaultEffect{RequestKind::NativeToolCall}),
       R"(Snapshot { source: MissingDefaultEffect { request_kind: NativeToolCall } })"},
      {validation(S::InvalidMatchForm{
           "r2", RequestKind::PlainNetworkRequest, {MatchDimension::App, MatchDimension::McpTool}}),
       R"(Snapshot { source: InvalidMatchForm { rule_id: "r2", request_kind: PlainNetworkRequest, dimensions: [App, McpTool] } })"},
      {validation(S::InvalidMatchForm{"r3", RequestKind::McpToolsCall, {}}),
       R"(Snapshot { source: InvalidMatchForm { rule_id: "r3", request_kind: McpToolsCall, dimensions: [] } })"},
      {validation(S::ConflictingRules{"a", "b"}),
       R"(Snapshot { source: ConflictingRules { first_rule_id: "a", second_rule_id: "b" } })"},
      {validation(S::InvalidIdentity{"r4", MatchDimension::Host, "*.com"}),
       R"(Snapshot { source: InvalidIdentity { rule_id: "r4", dimension: Host, value: "*.com" } })"},
  };
  for (const DebugCase& c : cases) {
    // Names the failing row in the output; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_string(c.error), c.expected);
  }
  // A bare SnapshotError renders without the "Snapshot { source: ... }" wrapper.
  EXPECT_EQ(debug_string(S{S::ConflictingRules{"a", "b"}}),
            R"(ConflictingRules { first_rule_id: "a", second_rule_id: "b" })");
}

// Rule values come from the database: quoting must keep the rendering one
// unambiguous line whatever bytes they hold.
TEST(DebugString, EscapesTexts) {
  const E error{E::UnknownRequestKind{std::string("q\"b\\n\nt\tr\rz") + '\0' + "\x01\x7f\xC2\x85\xFF\u00E9"}};
  EXPECT_EQ(debug_string(error), R"(UnknownRequestKind { value: "q\"b\\n\nt\tr\rz\0\u{1}\u{7f}\u{85}\x{ff})"
                                 "\u00E9"
                                 R"(" })");
}

// What the person who asked for a change reads: a sentence per variant,
// the candidate rule named as such, values quoted on one line.
TEST(UserText, EveryVariant) {
  const DebugCase cases[] = {
      {E{E::UnknownRequestKind{"plain"}}, R"(unknown request kind "plain")"},
      {E{E::UnknownPolicyEffect{"r1", "Block"}},
       R"(rule "r1" has the effect "Block", which is neither "allow" nor "block")"},
      {E{E::UnknownDefaultEffect{RequestKind::McpToolsList, ""}},
       R"(the default for MCP tools list requests is "", which is neither "default_allow" nor "default_block")"},
      {validation(S::MissingDefaultEffect{RequestKind::NativeToolCall}),
       "no default is set for native tool call requests"},
      {validation(S::InvalidMatchForm{
           "new", RequestKind::PlainNetworkRequest, {MatchDimension::App, MatchDimension::McpTool}}),
       "the new rule matches plain network requests on app, MCP tool, which that kind of request cannot be "
       "matched on"},
      {validation(S::ConflictingRules{"a", "new"}),
       R"(the new rule conflicts with rule "a": both match the same requests with opposite effects)"},
      {validation(S::InvalidIdentity{"r4", MatchDimension::Host, "*.com\n"}),
       R"("*.com\n" is not a valid host in rule "r4")"},
  };
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // "new" is the id of the candidate rule, so that id reads as "the new rule", while "a" and
    // "r4" are quoted as ids.
    EXPECT_EQ(user_text(c.error, "new"), c.expected);
  }
}

}  // namespace
}  // namespace taviscor::policy_engine
