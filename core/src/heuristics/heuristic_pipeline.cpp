#include "heuristics/heuristic_pipeline.hpp"

#include "types/span_set.hpp"

namespace taviscor::core::heuristics {

std::expected<std::shared_ptr<const HeuristicPipeline>, Error> HeuristicPipeline::build(
    HeuristicKind kind, const PatternLimits& limits) {
  switch (kind) {
    case HeuristicKind::prompt_injection:
      return build_prompt_injection(pi_rules(), limits);
    case HeuristicKind::pii:
      return build_entities(kind, pii_rules(), limits);
    case HeuristicKind::dlp:
      return build_entities(kind, dlp_rules(), limits);
  }
  return std::unexpected(Error{"unknown rule pipeline kind", nullptr});
}

std::expected<std::shared_ptr<const HeuristicPipeline>, Error> HeuristicPipeline::build_prompt_injection(
    std::span<const PatternRule> rules, const PatternLimits& limits) {
  std::vector<PatternSet::Entry> entries;
  entries.reserve(rules.size());
  for (const auto& rule : rules) entries.push_back({rule.id, rule.pattern});
  auto set = PatternSet::compile(entries, limits);
  if (!set) return std::unexpected(std::move(set).error());
  return std::shared_ptr<const HeuristicPipeline>(
      new HeuristicPipeline(HeuristicKind::prompt_injection, std::move(*set), {}));
}

std::expected<std::shared_ptr<const HeuristicPipeline>, Error> HeuristicPipeline::build_entities(
    HeuristicKind kind, std::span<const EntityRule> rules, const PatternLimits& limits) {
  std::vector<PatternSet::Entry> entries;
  std::vector<RuleInfo> infos;
  entries.reserve(rules.size());
  infos.reserve(rules.size());
  for (const auto& rule : rules) {
    entries.push_back({rule.id, rule.pattern});
    infos.push_back({rule.label, rule.validator});
  }
  auto set = PatternSet::compile(entries, limits);
  if (!set) return std::unexpected(std::move(set).error());
  return std::shared_ptr<const HeuristicPipeline>(
      new HeuristicPipeline(kind, std::move(*set), std::move(infos)));
}

std::expected<PipelineOutput, Error> HeuristicPipeline::audit(std::string_view text, std::size_t,
                                                              AuditContext) const {
  const ScanText scan(text);
  if (kind_ == HeuristicKind::prompt_injection) {
    return PipelineOutput::Classification{patterns_.any_match(scan), 1.0F};
  }
  PipelineOutput::Entities result;
  SpanSet accepted;
  const auto patterns = patterns_.patterns();
  // Ascending indices: the rules are still walked in table order.
  for (const int index : patterns_.candidates(scan)) {
    const auto& rule = rules_[static_cast<std::size_t>(index)];
    patterns[static_cast<std::size_t>(index)].for_each_match(scan, [&](std::size_t start, std::size_t end) {
      if (accepted.overlaps(start, end)) return;
      const auto word = text.substr(start, end - start);
      // A rejected candidate claims nothing: a later rule may still match it.
      if (rule.validator != nullptr && !rule.validator(word)) return;
      accepted.insert(start, end);
      result.entities.push_back(Entity{std::string(rule.label), 1.0F, std::string(word), start, end});
    });
  }
  result.flagged = !result.entities.empty();
  result.score = result.flagged ? 1.0F : 0.0F;
  return PipelineOutput(std::move(result));
}

std::expected<std::vector<ByteRange>, Error> HeuristicPipeline::token_offsets(std::string_view,
                                                                              std::size_t) const {
  return std::vector<ByteRange>{};
}

}  // namespace taviscor::core::heuristics
