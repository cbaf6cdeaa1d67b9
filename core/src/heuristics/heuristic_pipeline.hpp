#pragma once

// The rule pipelines for prompt injection ("heuristic-pi"), personal data
// ("heuristic-pii") and credentials ("heuristic-dlp").

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heuristics/pattern.hpp"
#include "heuristics/rule_pipeline.hpp"
#include "taviscor/core/heuristics/rules.hpp"
#include "taviscor/core/pipeline.hpp"

namespace taviscor::core::heuristics {

enum class HeuristicKind { prompt_injection, pii, dlp };

// Immutable once built; audit is thread-safe and never fails.
class HeuristicPipeline final : public RulePipeline {
 public:
  // Compiles the built-in table of `kind`. A rule that does not compile (or a
  // prompt-injection set that cannot be built) fails the build, naming the
  // rule: a pipeline missing rules would report "not flagged" for texts it
  // never looked at.
  [[nodiscard]] static std::expected<std::shared_ptr<const HeuristicPipeline>, Error> build(
      HeuristicKind kind, const PatternLimits& limits = {});

  // The same over other tables (tests).
  [[nodiscard]] static std::expected<std::shared_ptr<const HeuristicPipeline>, Error> build_prompt_injection(
      std::span<const PatternRule> rules, const PatternLimits& limits = {});
  [[nodiscard]] static std::expected<std::shared_ptr<const HeuristicPipeline>, Error> build_entities(
      HeuristicKind kind, std::span<const EntityRule> rules, const PatternLimits& limits = {});

  // Prompt injection: Classification {flagged: some rule matches, score 1.0}.
  // Personal data and credentials: Entities in table order, each match
  // accepted unless it overlaps an accepted span or its validator rejects it;
  // score 1.0 with entities, else 0.0.
  [[nodiscard]] PipelineOutput audit_scan(const ScanText& text,
                                          const std::vector<int>* first_pass) const override;

  [[nodiscard]] const PatternSet& pattern_set() const override { return patterns_; }
  // The credential patterns, long counted runs of key alphabets, and the
  // phrase patterns of the other tables make a set whose automaton grows
  // several times slower on long lines of random characters than each alone.
  [[nodiscard]] bool own_first_pass() const override { return kind_ == HeuristicKind::dlp; }
  [[nodiscard]] bool windows_own_pass() const override {
    return kind_ != HeuristicKind::prompt_injection && patterns_.windows_candidates();
  }

  [[nodiscard]] HeuristicKind kind() const { return kind_; }

 private:
  struct RuleInfo {
    std::string_view label;
    Validator validator;
  };

  HeuristicPipeline(HeuristicKind kind, PatternSet patterns, std::vector<RuleInfo> rules)
      : kind_(kind), patterns_(std::move(patterns)), rules_(std::move(rules)) {}

  HeuristicKind kind_;
  // The table's patterns in table order. Prompt injection asks the set for a
  // yes or no; the entity kinds ask it which rules match at all and walk the
  // matches of those only.
  PatternSet patterns_;
  std::vector<RuleInfo> rules_;  // pii and dlp, in table order
};

}  // namespace taviscor::core::heuristics
