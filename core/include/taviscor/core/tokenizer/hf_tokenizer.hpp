#pragma once

// The tokenizer as the detection pipelines call it: one shared, immutable
// tokenizer per description file, encoding texts with special tokens under a
// per-call token limit. Safe for concurrent use without locks: the limit is a
// parameter of each call, never shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "taviscor/core/encoded_text.hpp"
#include "taviscor/core/tokenizer/tokenizer.hpp"

namespace taviscor::core::tokenizer {

// The engine's tokenised text, under the tokenizer's own namespace too.
using EncodedText = core::EncodedText;

class HfTokenizer {
 public:
  [[nodiscard]] static TokenizerResult<HfTokenizer> from_file(const std::filesystem::path& path,
                                                              platform::Env& env = platform::default_env());
  [[nodiscard]] static TokenizerResult<HfTokenizer> from_json(std::string_view json,
                                                              std::string_view origin = "<memory>");
  explicit HfTokenizer(Tokenizer tokenizer);

  // Encodes `text` with special tokens. `max_length` 0 applies the truncation
  // and padding of the description file; any other value truncates to that
  // many tokens (special tokens included, the end of the text cut) and never
  // pads a single text, whatever the file says.
  [[nodiscard]] TokenizerResult<EncodedText> encode(std::string_view text, std::size_t max_length) const;
  // Ids of `piece` encoded alone, without special tokens, truncation or padding.
  [[nodiscard]] TokenizerResult<std::vector<std::int64_t>> encode_piece(std::string_view piece) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const {
    return tokenizer_.token_to_id(token);
  }
  // Id of "[PAD]", 0 when the tokenizer has none.
  std::uint32_t pad_id() const { return pad_id_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  Tokenizer tokenizer_;
  std::uint32_t pad_id_ = 0;
};

}  // namespace taviscor::core::tokenizer
