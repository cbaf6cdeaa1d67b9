#pragma once

// Normalizers: each builds a new NormalizedString from its input in one pass
// and keeps every character aligned with the original bytes it came from.

#include <memory>

#include "tokenizer/json_reader.hpp"
#include "tokenizer/normalized_string.hpp"

namespace taviscor::core::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Thread-safe: normalizers are immutable.
  [[nodiscard]] virtual TokenizerResult<NormalizedString> normalize(NormalizedString in) const = 0;
  // True when a text cut just before a word space (a space between a
  // printable ASCII character and an ASCII letter) normalizes piece by piece
  // into the normalization of the whole, and that space and its two
  // neighbours come out as the same ASCII characters up to letter case: the
  // normalizer looks at no context across such a space.
  virtual bool local_at_word_spaces() const { return false; }
};

using NormalizerPtr = std::unique_ptr<const Normalizer>;

// Reads a normalizer object (BertNormalizer, Lowercase, NFC, NFD, NFKC, NFKD,
// StripAccents, Strip, Replace, Prepend, Precompiled, Nmt, Sequence).
[[nodiscard]] TokenizerResult<NormalizerPtr> parse_normalizer(const Json& value, const JsonPath& at);

enum class UnicodeForm { nfc, nfd, nfkc, nfkd };
NormalizedString unicode_normalize(NormalizedString in, UnicodeForm form);
NormalizedString lowercase(NormalizedString in);

}  // namespace taviscor::core::tokenizer
