#pragma once

// Post-processors: special tokens around the text (template, BERT, RoBERTa)
// and the offset trimming of byte-level vocabularies.

#include <memory>

#include "tokenizer/json_reader.hpp"

namespace taviscor::core::tokenizer {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Special tokens added around one text.
  virtual std::size_t added_tokens() const = 0;
  // Special tokens it puts before the text, for which the caller may leave
  // room at the front of the encoding; 0 when it takes no such room.
  virtual std::size_t leading_tokens() const { return 0; }
  // Rewrites `enc`, the tokens of `text` from index `room` on. The first
  // `room` entries are placeholders for the leading special tokens: `room` is
  // 0, or leading_tokens() when special tokens are added. Thread-safe.
  virtual void process(Encoding& enc, std::string_view text, bool add_special_tokens,
                       std::size_t room) const = 0;
};

using PostProcessorPtr = std::unique_ptr<const PostProcessor>;

// Makes room for `n` tokens in every vector of `enc`.
void reserve_encoding(Encoding& enc, std::size_t n);

[[nodiscard]] TokenizerResult<PostProcessorPtr> parse_post_processor(const Json& value, const JsonPath& at);

}  // namespace taviscor::core::tokenizer
