#pragma once

// Added tokens: found in the text before the model runs, leftmost and longest
// first. Tokens marked "normalized" are matched in the normalized text, the
// others in the original text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/json_reader.hpp"
#include "tokenizer/normalizers.hpp"
#include "tokenizer/pre_tokenized.hpp"
#include "tokenizer/trie.hpp"

namespace taviscor::core::tokenizer {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;  // only as a whole word
  bool lstrip = false;       // swallows white space on its left
  bool rstrip = false;       // swallows white space on its right
  bool normalized = false;
  bool special = false;
};

class AddedVocabulary {
 public:
  // Reads "added_tokens"; normalized tokens are matched as `normalizer` renders them.
  [[nodiscard]] static TokenizerResult<AddedVocabulary> parse(const Json* list, const JsonPath& at,
                                                              const Normalizer* normalizer);
  // Splits `s` around the tokens of one kind (normalized or not); the tokens
  // become splits that are already tokenized.
  void extract(NormalizedString s, bool normalized, PreTokenized& out) const;
  std::optional<std::uint32_t> id(std::string_view content) const;
  std::optional<std::string> token(std::uint32_t id) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  std::vector<AddedToken> tokens_;
  ByteTrie raw_;         // content -> index in tokens_
  ByteTrie normalized_;  // normalized content -> index in tokens_
  std::vector<std::string> normalized_content_;
  // Bytes that start some token, to skip the trie elsewhere.
  std::array<bool, 256> raw_first_{};
  std::array<bool, 256> normalized_first_{};
};

}  // namespace taviscor::core::tokenizer
