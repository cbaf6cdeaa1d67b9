#pragma once

// Split and replace patterns: Oniguruma (the engine the description's
// patterns are written for) in UTF-8, or a literal string.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taviscor/core/tokenizer/tokenizer.hpp"
#include "tokenizer/json_reader.hpp"

namespace taviscor::core::tokenizer {

using Match = std::pair<std::size_t, std::size_t>;  // byte range

class Pattern {
 public:
  // Reads {"String": literal} or {"Regex": pattern}.
  [[nodiscard]] static TokenizerResult<Pattern> parse(const Json& value, const JsonPath& at);
  [[nodiscard]] static TokenizerResult<Pattern> regex(std::string_view pattern, const JsonPath& at);
  static Pattern literal(std::string text);

  bool is_literal() const { return !regex_; }
  // The literal text, or the regular expression as written.
  const std::string& source() const { return literal_; }

  // Non-empty matches, left to right, without overlap. Thread-safe.
  [[nodiscard]] TokenizerResult<std::vector<Match>> find_all(std::string_view text) const;

  // The matches of a regular expression as the engine finds them, where
  // find_all may take a scanner of its own (kByteLevelPattern).
  [[nodiscard]] TokenizerResult<std::vector<Match>> TEST_find_all_by_engine(std::string_view text) const;
  bool TEST_scanned_without_engine() const { return byte_level_words_; }

 private:
  struct Compiled;
  [[nodiscard]] TokenizerResult<std::vector<Match>> find_all_by_engine(std::string_view text) const;
  std::string literal_;  // the expression's text when regex_ is set
  std::shared_ptr<const Compiled> regex_;
  bool byte_level_words_ = false;  // the byte-level split pattern, scanned by find_byte_level_words
};

}  // namespace taviscor::core::tokenizer
