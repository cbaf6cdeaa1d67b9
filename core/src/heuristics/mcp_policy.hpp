#pragma once

// The tool-call rule pipeline ("tool-policy"): flags texts that carry a
// dangerous command or file operation of an agent's tool call.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "heuristics/pattern.hpp"
#include "heuristics/rule_pipeline.hpp"
#include "taviscor/core/heuristics/rules.hpp"
#include "taviscor/core/pipeline.hpp"

namespace taviscor::core::heuristics {

// Immutable once built; audit is thread-safe and never fails.
class ToolPolicyPipeline final : public RulePipeline {
 public:
  // Compiles every rule's tool-name and argument pattern. A pattern that does
  // not compile fails the build, naming the rule.
  [[nodiscard]] static std::expected<std::shared_ptr<const ToolPolicyPipeline>, Error> build(
      std::span<const ToolPolicyRule> rules = tool_policy_rules(), const PatternLimits& limits = {});

  // Classification {flagged: some argument pattern matches anywhere in the
  // text, score 1.0}. Tool names and severities take no part.
  [[nodiscard]] PipelineOutput audit_scan(const ScanText& text,
                                          const std::vector<int>* first_pass) const override;

  [[nodiscard]] const PatternSet& pattern_set() const override { return arguments_; }

 private:
  struct CompiledRule {
    std::string_view id;
    RulePattern tool_pattern;  // compiled so that a broken rule is caught; unread
    std::uint8_t severity;     // unread
  };

  ToolPolicyPipeline(std::vector<CompiledRule> rules, PatternSet arguments)
      : rules_(std::move(rules)), arguments_(std::move(arguments)) {}

  std::vector<CompiledRule> rules_;
  PatternSet arguments_;  // the argument patterns, in table order
};

}  // namespace taviscor::core::heuristics
