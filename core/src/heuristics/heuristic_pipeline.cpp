#include "heuristics/heuristic_pipeline.hpp"

#include <tbb/blocked_range.h>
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
constexpr std::size_t kWalkPieceBytes = 32 << 10;
// On long texts the entities (each with its own copy of the matched text)
// are made in parallel, this many to a task.
constexpr std::size_t kEntitiesPerTask = 1024;

}  // namespace

PipelineOutput HeuristicPipeline::audit_scan(const ScanText& text, const std::vector<int>* first_pass) const {
  if (kind_ == HeuristicKind::prompt_injection) {
    return PipelineOutput::Classification{patterns_.any_match(text, first_pass), 1.0F};
  }
  const auto patterns = patterns_.patterns();
  const std::vector<int> candidates = patterns_.candidates(text, first_pass);
  // Each rule's matches, and whether its validator takes them, do not depend
  // on what other rules accept, so they are collected independently (in
  // parallel on long texts) and then accepted in table order, as one walk
  // after the other would. A match its validator rejects claims nothing (a
  // later rule may still match it), so it is left out here already. A walk
  // that needs the marked copy has it made on first use, with the threads
  // that wait for it helping (ScanText::marked), while the walks that read
  // the text itself go on.
  const std::string_view original = text.original();
  const bool parallel = original.size() >= kParallelWalkBytes;
  std::vector<RulePattern::Spans> found(candidates.size());
  const auto collect = [&](std::size_t k) {
    const auto& rule = rules_[static_cast<std::size_t>(candidates[k])];
    auto spans = patterns[static_cast<std::size_t>(candidates[k])].all_matches(text, kWalkPieceBytes);
    if (rule.validator != nullptr) {
      std::erase_if(spans, [&](const std::pair<std::size_t, std::size_t>& span) {
        return !rule.validator(original.substr(span.first, span.second - span.first));
      });
    }
    found[k] = std::move(spans);
  };
  if (parallel && candidates.size() > 1) {
    tbb::parallel_for(std::size_t{0}, candidates.size(), collect);
  } else {
    for (std::size_t k = 0; k < candidates.size(); ++k) collect(k);
  }
  // The spans the rules before accepted, ascending and disjoint (touching
  // spans do not overlap). A rule's own matches never overlap each other, so
  // each rule is checked against the earlier rules' spans only, in one walk
  // along both ascending lists, and its spans are then merged in. What is
  // accepted is noted as spans first; the entities, with their copies of the
  // matched text, are made once that is known.
  struct Pick {
    std::size_t rule;  // index into `candidates`
    std::size_t start;
    std::size_t end;
  };
  std::vector<Pick> picks;
  RulePattern::Spans accepted;
  RulePattern::Spans taken;
  RulePattern::Spans merged;
  for (std::size_t k = 0; k < found.size(); ++k) {
    taken.clear();
    std::size_t after = 0;  // the first accepted span that starts at or after the match's end
    for (const auto& [start, end] : found[k]) {
      while (after < accepted.size() && accepted[after].first < end) ++after;
      // Of the spans that start before that end, the last reaches furthest.
      if (after > 0 && start < accepted[after - 1].second) continue;
      taken.emplace_back(start, end);
      picks.push_back({k, start, end});
    }
    if (taken.empty()) continue;
    merged.clear();
    merged.reserve(accepted.size() + taken.size());
    std::merge(accepted.begin(), accepted.end(), taken.begin(), taken.end(), std::back_inserter(merged));
    accepted.swap(merged);
  }
  PipelineOutput::Entities result;
  result.entities.resize(picks.size());
  const auto make = [&](std::size_t begin, std::size_t end) {
    for (std::size_t n = begin; n < end; ++n) {
      const Pick& pick = picks[n];
      Entity& entity = result.entities[n];
      entity.entity_group = rules_[static_cast<std::size_t>(candidates[pick.rule])].label;
      entity.score = 1.0F;
      entity.word = original.substr(pick.start, pick.end - pick.start);
      entity.start = pick.start;
      entity.end = pick.end;
    }
  };
  if (parallel && picks.size() > kEntitiesPerTask) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, picks.size(), kEntitiesPerTask),
        [&](const tbb::blocked_range<std::size_t>& range) { make(range.begin(), range.end()); });
  } else {
    make(0, picks.size());
  }
  result.flagged = !result.entities.empty();
  result.score = result.flagged ? 1.0F : 0.0F;
  return PipelineOutput(std::move(result));
}

}  // namespace taviscor::core::heuristics
