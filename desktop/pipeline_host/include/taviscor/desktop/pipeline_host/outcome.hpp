#pragma once

// The outcome of one content analysis, as the pipeline host produces it and
// the decision pop-up shows it, with its JSON form (the pop-up page's and the
// preview command's). Other subsystems read it through the records they
// declare, which the shell fills from it.
//
// All functions are pure and thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/core/types.hpp"

namespace taviscor::desktop::pipeline_host {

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

// What an analysis decided; "allow" and "block" on the wire.
enum class Verdict { allow, block };
[[nodiscard]] std::string_view verdict_text(Verdict verdict);
// The verdict a text names; any other text is refused with "unknown variant
// `TEXT`, expected `allow` or `block`".
[[nodiscard]] std::expected<Verdict, std::string> parse_verdict(std::string_view text);

struct AnalysisOutcome {
  Verdict verdict = Verdict::allow;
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

}  // namespace taviscor::desktop::pipeline_host
