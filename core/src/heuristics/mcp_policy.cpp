/*
 * Compiles a table of tool-call rules into one immutable pipeline, then answers each scan with a
 * single yes or no from the set of argument patterns.
 */
#include "heuristics/mcp_policy.hpp"

namespace taviscor::core::heuristics {

std::expected<std::shared_ptr<const ToolPolicyPipeline>, Error> ToolPolicyPipeline::build(
    std::span<const ToolPolicyRule> rules, const PatternLimits& limits) {
  std::vector<CompiledRule> compiled;
  std::vector<PatternSet::Entry> arguments;
  compiled.reserve(rules.size());
  for (const auto& rule : rules) {
    auto tool = RulePattern::compile(rule.id, rule.tool_pattern, limits);
    if (!tool) return std::unexpected(std::move(tool).error());
    compiled.push_back({rule.id, std::move(*tool), rule.severity});
    arguments.push_back({rule.id, rule.argument_pattern});
  }
  // Runs after the loop, so a bad tool pattern in the second rule is reported before a bad
  // argument pattern in the first.
  auto set = PatternSet::compile(arguments, limits);
  if (!set) return std::unexpected(std::move(set).error());
  return std::shared_ptr<const ToolPolicyPipeline>(
      new ToolPolicyPipeline(std::move(compiled), std::move(*set)));
}

PipelineOutput ToolPolicyPipeline::audit_scan(const ScanText& text,
                                              const std::vector<int>* first_pass) const {
  // The score is 1.0 even when nothing matches, so only the flag tells the two outcomes apart.
  return PipelineOutput::Classification{arguments_.any_match(text, first_pass), 1.0F};
}

}  // namespace taviscor::core::heuristics
