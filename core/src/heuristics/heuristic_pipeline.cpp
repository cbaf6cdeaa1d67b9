#include "heuristics/heuristic_pipeline.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <iterator>
#include <utility>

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

namespace {

// Texts from this size on have the matches of their rules collected in
// parallel; below it the pool's overhead is more than the walk.
constexpr std::size_t kParallelWalkBytes = 64 << 10;
// A rule whose matches have a bounded length walks a longer text in pieces
// of this size at once, so that one rule with few matches and no literal to
// skip to does not walk a long text alone.
constexpr std::size_t kWalkPieceBytes = 128 << 10;

}  // namespace

PipelineOutput HeuristicPipeline::audit_scan(const ScanText& text, const std::vector<int>* first_pass) const {
  if (kind_ == HeuristicKind::prompt_injection) {
    return PipelineOutput::Classification{patterns_.any_match(text, first_pass), 1.0F};
  }
  const auto patterns = patterns_.patterns();
  const std::vector<int> candidates = patterns_.candidates(text, first_pass);
  // The marked copy, when a walk needs one, is made first with every thread
  // free to help, not inside whichever walk asks first while the others take
  // the threads.
  if (!text.ascii() && std::any_of(candidates.begin(), candidates.end(), [&](int k) {
        return patterns[static_cast<std::size_t>(k)].has_boundary();
      })) {
    (void)text.marked();
  }
  // Each rule's matches, and whether its validator takes them, do not depend
  // on what other rules accept, so they are collected independently (in
  // parallel on long texts) and then accepted in table order, as one walk
  // after the other would. A match its validator rejects claims nothing (a
  // later rule may still match it), so it is left out here already.
  const std::string_view original = text.original();
  std::vector<std::vector<Entity>> found(candidates.size());
  const auto collect = [&](std::size_t k) {
    const auto& rule = rules_[static_cast<std::size_t>(candidates[k])];
    const auto spans = patterns[static_cast<std::size_t>(candidates[k])].all_matches(text, kWalkPieceBytes);
    found[k].reserve(spans.size());
    for (const auto& [start, end] : spans) {
      const auto word = original.substr(start, end - start);
      if (rule.validator != nullptr && !rule.validator(word)) continue;
      found[k].push_back(Entity{std::string(rule.label), 1.0F, std::string(word), start, end});
    }
  };
  if (original.size() >= kParallelWalkBytes && candidates.size() > 1) {
    tbb::parallel_for(std::size_t{0}, candidates.size(), collect);
  } else {
    for (std::size_t k = 0; k < candidates.size(); ++k) collect(k);
  }
  PipelineOutput::Entities result;
  std::size_t total = 0;
  for (const auto& entities : found) total += entities.size();
  result.entities.reserve(total);
  // The spans the rules before accepted, ascending and disjoint (touching
  // spans do not overlap). A rule's own matches never overlap each other, so
  // each rule is checked against the earlier rules' spans only, in one walk
  // along both ascending lists, and its spans are then merged in.
  RulePattern::Spans accepted;
  RulePattern::Spans taken;
  RulePattern::Spans merged;
  for (auto& entities : found) {
    taken.clear();
    std::size_t after = 0;  // the first accepted span that starts at or after the entity's end
    for (auto& entity : entities) {
      while (after < accepted.size() && accepted[after].first < entity.end) ++after;
      // Of the spans that start before that end, the last reaches furthest.
      if (after > 0 && entity.start < accepted[after - 1].second) continue;
      taken.emplace_back(entity.start, entity.end);
      result.entities.push_back(std::move(entity));
    }
    if (taken.empty()) continue;
    merged.clear();
    merged.reserve(accepted.size() + taken.size());
    std::merge(accepted.begin(), accepted.end(), taken.begin(), taken.end(), std::back_inserter(merged));
    accepted.swap(merged);
  }
  result.flagged = !result.entities.empty();
  result.score = result.flagged ? 1.0F : 0.0F;
  return PipelineOutput(std::move(result));
}

}  // namespace taviscor::core::heuristics
