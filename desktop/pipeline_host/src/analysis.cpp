/*
 * Turns engine results into one analysis outcome, either from a single pass or from several
 * overlapping windows of a long text. For a long text, token offsets are first cut into byte
 * windows, and each window's outcome has its entity offsets moved by the window's start before all
 * are merged. The shift has to come before the merge, because the merge recognises the same entity
 * in two windows by its whole-text offsets. The functions share no state.
 */
#include "taviscor/desktop/pipeline_host/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "taviscor/common/saturating.hpp"

namespace taviscor::desktop::pipeline_host {

std::expected<AnalysisOutcome, std::string> outcome_from_results(std::string_view text,
                                                                 const core::AuditResults& results,
                                                                 const AnalysisLog& log) {
  // The sink may be empty, and calling an empty std::function throws, so each line goes through
  // this check.
  const auto write = [&](const std::string& line) {
    if (log) log(line);
  };
  AnalysisOutcome outcome;
  outcome.verdict = Verdict::allow;
  std::optional<std::string> classifier_reason;
  std::vector<core::Entity> collected;
  for (const auto& [name, result] : results) {
    // One failed model ends the whole pass; findings gathered from earlier models are dropped, not
    // returned as a partial outcome.
    if (!result) return std::unexpected("Audit failed for " + name + ": " + result.error().debug());
    const core::PipelineOutput& output = *result;
    if (const auto* classification = output.classification()) {
      if (classification->flagged) {
        write("Verdict Output [" + name + "]: blocked");
        outcome.verdict = Verdict::block;
        // Each flagged classifier overwrites the last, so with several the reason names the one
        // visited last.
        classifier_reason = "Blocked by Classifier: " + name;
      }
      outcome.score = std::max(outcome.score, classification->score);
    } else if (const auto* found = output.entities()) {
      write(fmt::format("NER Output [{}]: Found {} entities", name, found->entities.size()));
      for (const core::Entity& entity : found->entities) {
        write(fmt::format("  -> {} | {:.2f} | {}-{}", entity.entity_group, entity.score, entity.start,
                          entity.end));
      }
      // The score rises even when nothing is flagged, so an "allow" outcome can carry a score
      // above 0.
      outcome.score = std::max(outcome.score, found->score);
      if (found->flagged) {
        outcome.verdict = Verdict::block;
        collected.insert(collected.end(), found->entities.begin(), found->entities.end());
      }
    }
  }
  // A classifier's reason takes precedence: collected entities are listed only when no classifier
  // flagged the text.
  if (classifier_reason) {
    outcome.reasons.push_back(ReasonDetail::injection(std::move(*classifier_reason)));
  } else if (!collected.empty()) {
    for (core::Entity& entity : collected)
      outcome.reasons.push_back(ReasonDetail::sensitive({std::move(entity)}));
  } else {
    outcome.reasons.push_back(ReasonDetail::injection(std::string(kNoThreatsDetected)));
  }
  outcome.content = std::string(text);
  return outcome;
}

std::vector<ByteWindow> build_byte_windows_from_offsets(std::span<const core::ByteRange> offsets,
                                                        std::size_t window_tokens,
                                                        std::size_t overlap_tokens) {
  std::vector<ByteWindow> windows;
  if (window_tokens == 0 || offsets.empty()) return windows;
  std::vector<core::ByteRange> tokens;
  tokens.reserve(offsets.size());
  for (const core::ByteRange& token : offsets) {
    // Zero-length tokens cover no text; kept, they would use up window places and could give a
    // window a wrong start or end.
    if (token.first < token.second) tokens.push_back(token);
  }
  const std::size_t n = tokens.size();
  if (n == 0) return windows;
  if (n <= window_tokens) {
    windows.push_back({tokens.front().first, tokens.back().second});
    return windows;
  }
  // The step must be at least 1: the subtraction would otherwise give 0 and loop forever, or wrap
  // around.
  const std::size_t step = overlap_tokens < window_tokens ? window_tokens - overlap_tokens : 1;
  for (std::size_t first = 0; first < n; first += step) {
    const std::size_t last = std::min(common::saturating_add<std::size_t>(first, window_tokens), n);
    windows.push_back({tokens[first].first, tokens[last - 1].second});
    // With 10 tokens, window 4 and overlap 1 the step is 3, giving tokens 0-3, 3-6 and 6-9.
    // Stopping here avoids a further window of token 9 alone, already covered.
    if (last == n) break;
  }
  return windows;
}

void shift_entities(AnalysisOutcome& outcome, std::size_t by) {
  for (ReasonDetail& reason : outcome.reasons) {
    for (core::Entity& entity : reason.entities) {
      entity.start = common::saturating_add<std::size_t>(entity.start, by);
      entity.end = common::saturating_add<std::size_t>(entity.end, by);
    }
  }
}

AnalysisOutcome merge_chunk_outcomes(std::string_view text, std::span<const AnalysisOutcome> outcomes) {
  AnalysisOutcome merged;
  merged.verdict = Verdict::allow;
  std::set<std::string> messages;
  using Key = std::tuple<std::string, std::size_t, std::size_t, std::string>;
  std::map<Key, core::Entity> entities;
  for (const AnalysisOutcome& outcome : outcomes) {
    if (outcome.verdict == Verdict::block) merged.verdict = Verdict::block;
    merged.score = std::max(merged.score, outcome.score);
    for (const ReasonDetail& reason : outcome.reasons) {
      if (reason.kind == ReasonDetail::Kind::injection) {
        // A quiet window's placeholder must not sit beside another window's real findings; it is
        // put back once below if no reason remains.
        if (reason.message != kNoThreatsDetected) messages.insert(reason.message);
        continue;
      }
      for (const core::Entity& entity : reason.entities) {
        Key key{entity.entity_group, entity.start, entity.end, entity.word};
        // An entity in an overlap arrives twice: at 55-59 in a window starting at 50 and 5-9 in
        // one starting at 100, both are 105-109 after shifting. Scores 0.80 and 0.91 leave one
        // entry with 0.91.
        auto [at, inserted] = entities.try_emplace(std::move(key), entity);
        if (!inserted && entity.score > at->second.score) at->second = entity;
      }
    }
  }
  for (const std::string& message : messages) merged.reasons.push_back(ReasonDetail::injection(message));
  // Entities come out in key order, by group first and then position, not in text order.
  for (auto& [key, entity] : entities) merged.reasons.push_back(ReasonDetail::sensitive({std::move(entity)}));
  if (merged.reasons.empty())
    merged.reasons.push_back(ReasonDetail::injection(std::string(kNoThreatsDetected)));
  merged.content = std::string(text);
  return merged;
}

}  // namespace taviscor::desktop::pipeline_host
