#pragma once

#include <memory>

#include "tokenizer/json_reader.hpp"
#include "tokenizer/pre_tokenized.hpp"

namespace taviscor::core::tokenizer {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits every split that has no tokens yet. Thread-safe.
  [[nodiscard]] virtual TokenizerResult<void> pre_tokenize(PreTokenized& splits) const = 0;
  // True when a text cut just before a word space (a space between a
  // printable ASCII character and an ASCII letter) splits into the pieces of
  // its two parts: no piece crosses the cut, and the part that starts with
  // the space gets no prefix a text's start would get.
  virtual bool cuts_at_word_spaces() const { return false; }
};

using PreTokenizerPtr = std::unique_ptr<const PreTokenizer>;

// Reads a pre-tokenizer object (BertPreTokenizer, Whitespace, WhitespaceSplit,
// Split, Punctuation, Digits, Metaspace, ByteLevel, CharDelimiterSplit, Sequence).
[[nodiscard]] TokenizerResult<PreTokenizerPtr> parse_pre_tokenizer(const Json& value, const JsonPath& at);

// The character each byte stands for in byte-level vocabularies.
const std::string& byte_level_char(unsigned char b);

}  // namespace taviscor::core::tokenizer
