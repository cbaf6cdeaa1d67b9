#pragma once

// The result of one content analysis and the pure steps that build it: one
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

namespace taviscor::pipeline_host {

// Why an analysis decided as it did: a classifier's reason (or "No threats
// detected"), or detected sensitive spans.
struct ReasonDetail {
  enum class Kind { injection, sensitive };
  Kind kind = Kind::injection;
  std::string message;                 // injection
  std::vector<core::Entity> entities;  // sensitive

  [[nodiscard]] static ReasonDetail injection(std::string message);
  [[nodiscard]] static ReasonDetail sensitive(std::vector<core::Entity> entities);
  friend bool operator==(const ReasonDetail&, const ReasonDetail&) = default;
};

inline constexpr std::string_view kNoThreatsDetected = "No threats detected";

struct AnalysisOutcome {
  std::string verdict;                 // "allow" or "block"
  std::optional<std::string> content;  // the analysed text
  std::vector<ReasonDetail> reasons;
  float score = 0.0F;  // the highest score any model reported, at least 0
  friend bool operator==(const AnalysisOutcome&, const AnalysisOutcome&) = default;
};

// {"verdict","content","reasons","score"} in this order ("content" left out
// when absent); reasons as {"type":"injection","message"} or
// {"type":"sensitive","entities":[...]}.
[[nodiscard]] nlohmann::ordered_json outcome_to_json(const AnalysisOutcome& outcome);
[[nodiscard]] std::string outcome_to_json_text(const AnalysisOutcome& outcome);

// Reads the JSON form in any key order. "verdict", "reasons" and "score" are
// required, "content" may be absent or null, unknown keys are ignored. The
// error names the missing or mistyped field.
[[nodiscard]] std::expected<AnalysisOutcome, std::string> outcome_from_json(const nlohmann::json& value);
// The same from text, through the strict reader: a repeated key is an error.
[[nodiscard]] std::expected<AnalysisOutcome, std::string> outcome_from_json_text(std::string_view text);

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

}  // namespace taviscor::pipeline_host
