#pragma once

// The pure steps that build a content analysis's outcome: one
// engine pass read into an outcome, byte windows cut from token offsets, and
// the merge of window outcomes.
//
// All functions are pure and thread-safe.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/core/core.hpp"
#include "taviscor/core/types.hpp"
#include "taviscor/desktop/pipeline_host/outcome.hpp"

namespace taviscor::desktop::pipeline_host {

// A line of the analysis log: level INFO, development only. Lines never carry
// matched text.
using AnalysisLog = std::function<void(std::string_view line)>;

// One engine pass over `text` read into an outcome, visiting the results in
// the map's order; the first model error ends it with "Audit failed for NAME:
// " and the error's diagnostic form.
[[nodiscard]] std::expected<AnalysisOutcome, std::string> outcome_from_results(
    std::string_view text, const core::AuditResults& results, const AnalysisLog& log = {});

// A byte range [start, end) of the analysed text.
struct ByteWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteWindow&, const ByteWindow&) = default;
};

// Windows of `window_tokens` non-empty tokens, each starting
// `window_tokens - overlap_tokens` tokens after the previous one (1 when the
// overlap is not smaller than the window).
[[nodiscard]] std::vector<ByteWindow> build_byte_windows_from_offsets(
    std::span<const core::ByteRange> offsets, std::size_t window_tokens, std::size_t overlap_tokens);

// Adds `by` to every entity offset of the outcome, saturating.
void shift_entities(AnalysisOutcome& outcome, std::size_t by);

// One outcome from the window outcomes (offsets already in whole-text terms):
// "block" if any blocks, the highest score, injection messages once each in
// byte order, entities once per (group, start, end, word) with the highest
// score (the first one seen on a tie), the whole text as content.
[[nodiscard]] AnalysisOutcome merge_chunk_outcomes(std::string_view text,
                                                   std::span<const AnalysisOutcome> outcomes);

}  // namespace taviscor::desktop::pipeline_host
