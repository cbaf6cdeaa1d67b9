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

// One added token found in a text: bytes [start, end), stripped white space
// included.
struct AddedMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t id = 0;
};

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
  // The tokens matched in the original text (the ones not "normalized"), in
  // text order, appended to `out`.
  void find_raw(std::string_view text, std::vector<AddedMatch>& out) const;
  // True when no normalized token can take white space into its match: its
  // normalized text has none and it does not strip on its right. A text cut
  // just before a space then finds the same normalized tokens piece by piece.
  bool normalized_tokens_stay_within_words() const;
  std::optional<std::uint32_t> id(std::string_view content) const;
  std::optional<std::string> token(std::uint32_t id) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  template <typename Fn>
  void scan(std::string_view text, bool normalized, Fn&& on_match) const;

  std::vector<AddedToken> tokens_;
  ByteTrie raw_;         // content -> index in tokens_
  ByteTrie normalized_;  // normalized content -> index in tokens_
  std::vector<std::string> normalized_content_;
  // Bytes that start some token, to skip the trie elsewhere.
  std::array<bool, 256> raw_first_{};
  std::array<bool, 256> normalized_first_{};
};

}  // namespace taviscor::core::tokenizer
