/*
 * Builds normalized text together with one original span per byte, so that a stretch of it can be
 * traced back to the input. from_original creates the starting string and a builder assembles
 * rewritten ones; both give all bytes of a character the same span.
 */
#include "tokenizer/normalized_string.hpp"

namespace taviscor::core::tokenizer {

NormalizedString NormalizedString::from_original(std::string_view text, std::size_t base) {
  NormalizedString out;
  out.text_.assign(text);
  out.align_.resize(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = common::utf8_sequence_length(static_cast<unsigned char>(text[pos]));
    // `base` shifts spans to positions in the whole input: at base 10, a leading two-byte
    // character gets [10, 12) on both bytes.
    const Span span{static_cast<std::uint32_t>(base + pos), static_cast<std::uint32_t>(base + pos + len)};
    for (std::size_t k = 0; k < len; ++k) out.align_[pos + k] = span;
    pos += len;
  }
  return out;
}

NormalizedString NormalizedString::slice(std::size_t a, std::size_t b) const {
  NormalizedString out;
  out.text_.assign(text_, a, b - a);
  out.align_.assign(align_.begin() + static_cast<std::ptrdiff_t>(a),
                    align_.begin() + static_cast<std::ptrdiff_t>(b));
  return out;
}

NormalizedBuilder::NormalizedBuilder(std::size_t reserve) {
  out_.text_.reserve(reserve);
  out_.align_.reserve(reserve);
}

void NormalizedBuilder::push_group(std::span<const Span> group, std::string_view replacement,
                                   GroupAlign how) {
  if (group.empty()) return;
  std::size_t n = 0;
  for (std::size_t p = 0; p < replacement.size();
       p += common::utf8_sequence_length(static_cast<unsigned char>(replacement[p])))
    ++n;
  const std::size_t m = group.size();
  // With `trailing`, three characters replaced by one give skip = 2, so the result takes the third
  // span. The clamp below lets surplus characters reuse the last span.
  const std::size_t skip = (how == GroupAlign::trailing && n < m) ? m - n : 0;
  std::size_t k = 0;
  std::size_t pos = 0;
  while (pos < replacement.size()) {
    const std::size_t start = pos;
    pos += common::utf8_sequence_length(static_cast<unsigned char>(replacement[pos]));
    const std::size_t idx = std::min(skip + k, m - 1);
    push_utf8(replacement.substr(start, pos - start), group[idx]);
    ++k;
  }
}

NormalizedString NormalizedBuilder::finish() && { return std::move(out_); }

}  // namespace taviscor::core::tokenizer
