/*
 * Turns raw model scores into pipeline results: entity spans for token labels, or one flag for a
 * whole text. Both decoders run the scores through softmax first, so their thresholds are compared
 * with probabilities. NerDecoder goes row by row, picks one label per token and opens, extends or
 * closes a single pending entity, then averages the entity scores. ClassifierDecoder treats all
 * values as one row and tests index 1. Neither decode changes a member; the pending entity lives
 * only for the call.
 */
#include "pipelines/decoders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "types/float_order.hpp"

namespace taviscor::core::pipelines {
namespace {

constexpr AuditContext kLenientContext = 4;
constexpr float kLenientFactor = 0.9F;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

// Moves `at` back to the first byte of the UTF-8 character it falls in. For a text of one two-byte
// character, 1 becomes 0 here and 2 in boundary_at_or_above; an `at` equal to the text size stays
// as it is in both.
std::size_t boundary_at_or_below(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && is_continuation_byte(text[at])) --at;
  return at;
}

std::size_t boundary_at_or_above(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation_byte(text[at])) ++at;
  return at;
}

float mean(const std::vector<float>& values) {
  if (values.empty()) return 0.0F;
  float sum = 0.0F;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

// The entity being built from consecutive tokens.
struct OpenEntity {
  std::string type;
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  std::vector<float> probabilities;
};

}  // namespace

std::vector<float> softmax(const std::vector<float>& values) {
  if (values.empty()) return {};
  float m = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    if (!std::isnan(v) && v > m) m = v;
  }
  std::vector<float> out;
  out.reserve(values.size());
  float sum = 0.0F;
  for (float v : values) {
    // With finite logits the exponent is at most zero, so large values do not overflow: {1000,
    // 1000} gives 1 and 1, then 0.5 each after the division.
    out.push_back(std::exp(v - m));
    sum += out.back();
  }
  for (float& e : out) e /= sum;
  return out;
}

std::expected<PipelineOutput, Error> NerDecoder::decode(const Logits& logits, const EncodedText& encoded,
                                                        std::string_view text, AuditContext) const {
  PipelineOutput::Entities result;
  const std::size_t k = labels_.size();
  if (k == 0) return result;
  const std::size_t rows = logits.shape.size() >= 2 ? logits.shape[1] : logits.values.size() / k;

  std::optional<OpenEntity> open;
  auto close = [&] {
    // An entity whose tokens all had empty offset ranges has no place in the text and is dropped.
    if (open && open->start && open->end) {
      // Including the end in the minimum keeps start at or below end, so the length given to
      // substr cannot wrap around.
      const std::size_t start = boundary_at_or_below(text, std::min({*open->start, *open->end, text.size()}));
      const std::size_t end = boundary_at_or_above(text, std::min(*open->end, text.size()));
      result.entities.push_back(Entity{.entity_group = open->type,
                                       .score = mean(open->probabilities),
                                       .word = std::string(text.substr(start, end - start)),
                                       .start = start,
                                       .end = end});
    }
    open.reset();
  };
  // A token with an empty offset range still counts in the mean score but leaves the span
  // unchanged.
  auto add_token = [&](std::size_t i, float q) {
    open->probabilities.push_back(q);
    if (i < encoded.offsets.size() && encoded.offsets[i].first != encoded.offsets[i].second) {
      if (!open->start) open->start = encoded.offsets[i].first;
      open->end = encoded.offsets[i].second;
    }
  };
  auto open_new = [&](std::string type, std::size_t i, float q) {
    open = OpenEntity{.type = std::move(type), .start = {}, .end = {}, .probabilities = {}};
    add_token(i, q);
  };

  for (std::size_t i = 0; i < rows; ++i) {
    // The shape may promise more rows than there are values: with k = 3 and 12 values, row 4 would
    // need 15, so decoding stops after four rows.
    if (i * k + k > logits.values.size()) break;
    const std::vector<float> row(logits.values.begin() + static_cast<std::ptrdiff_t>(i * k),
                                 logits.values.begin() + static_cast<std::ptrdiff_t>(i * k + k));
    const auto p = softmax(row);
    std::size_t j = 0;
    for (std::size_t c = 1; c < p.size(); ++c) {
      // On equal keys the later label wins, because the comparison is >=.
      if (total_order_key(p[c]) >= total_order_key(p[j])) j = c;
    }
    const float q = p.empty() ? 0.0F : p[j];

    const std::string_view label = labels_[j];
    const auto dash = label.find('-');
    const std::string_view prefix =
        dash == std::string_view::npos ? std::string_view("O") : label.substr(0, dash);
    // Only the first dash splits the label: "B-FIRST-NAME" gives B and FIRST-NAME. A label without
    // a dash is handled as O.
    const std::string type(dash == std::string_view::npos ? std::string_view() : label.substr(dash + 1));

    if (prefix == "B") {
      close();
      open_new(type, i, q);
    } else if (prefix == "O") {
      close();
    } else if (prefix == "I") {
      if (open && open->type == type) {
        add_token(i, q);
      } else {
        close();
        open_new(type, i, q);
      }
    } else if (open) {
      add_token(i, q);
    } else {
      open_new(type, i, q);
    }
  }
  // An entity that reaches the last row has no later token to close it.
  close();

  std::vector<float> scores;
  for (const auto& entity : result.entities) {
    scores.push_back(entity.score);
    if (entity.score >= threshold_) result.flagged = true;
  }
  result.score = mean(scores);
  return result;
}

std::expected<PipelineOutput, Error> ClassifierDecoder::decode(const Logits& logits, const EncodedText&,
                                                               std::string_view, AuditContext context) const {
  const auto p = softmax(logits.values);
  const float p1 = p.size() >= 2 ? p[1] : 0.0F;
  // With a block threshold of 0.5, context 4 lowers the limit to 0.45, so a probability of 0.47 is
  // flagged there and not in other contexts.
  const float t = context == kLenientContext ? block_threshold_ * kLenientFactor : block_threshold_;
  if (p1 >= t) return PipelineOutput::Classification{.flagged = true, .score = p1};
  float best = 0.0F;
  for (float v : p) {
    if (!std::isnan(v) && v > best) best = v;
  }
  return PipelineOutput::Classification{.flagged = false, .score = best};
}

}  // namespace taviscor::core::pipelines
