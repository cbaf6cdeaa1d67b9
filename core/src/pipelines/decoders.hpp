#pragma once

// Decoders of the classic models' logits: token classification into entity
// spans and sequence classification into a flag. All arithmetic is in 32-bit
// floats.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/core/decoder.hpp"
#include "taviscor/core/encoded_text.hpp"

namespace taviscor::core::pipelines {

// exp(v - max) / sum, NaN inputs passed over when finding the maximum.
[[nodiscard]] std::vector<float> softmax(const std::vector<float>& values);

// Reads [1, tokens, labels] logits with B-/I-/O labels into entities; flags
// the output when an entity scores at or above `threshold`. With an empty
// label list there is nothing to decode and the result is empty.
class NerDecoder final : public Decoder {
 public:
  NerDecoder(std::vector<std::string> labels, float threshold)
      : labels_(std::move(labels)), threshold_(threshold) {}
  [[nodiscard]] std::expected<PipelineOutput, Error> decode(const Logits& logits, const EncodedText& encoded,
                                                            std::string_view text,
                                                            AuditContext context) const override;

 private:
  std::vector<std::string> labels_;
  float threshold_;
};

// Flags the text when the probability of class 1 reaches `block_threshold`
// (times 0.9 for the audit context code 4).
class ClassifierDecoder final : public Decoder {
 public:
  explicit ClassifierDecoder(float block_threshold) : block_threshold_(block_threshold) {}
  [[nodiscard]] std::expected<PipelineOutput, Error> decode(const Logits& logits, const EncodedText& encoded,
                                                            std::string_view text,
                                                            AuditContext context) const override;

 private:
  float block_threshold_;
};

}  // namespace taviscor::core::pipelines
