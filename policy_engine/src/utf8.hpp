#pragma once

// A strict UTF-8 decoder for one code point at a time. Texts reach the
// engine from the database as bytes, so invalid sequences are reported as
// such (one byte at a time) instead of being trusted.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace taviscor::policy_engine::utf8 {

struct Decoded {
  char32_t code_point;  // Meaningful only when valid.
  std::size_t length;   // Bytes consumed: 1 to 4; 1 for an invalid byte.
  bool valid;
};

// The non-ASCII part of decode.
[[nodiscard]] Decoded decode_multibyte(std::string_view text, std::size_t pos);

// Decodes the code point at text[pos]. REQUIRES: pos < text.size().
// Overlong forms, surrogates and values above U+10FFFF are invalid.
// Inline for ASCII, which is nearly all the text rules hold.
[[nodiscard]] inline Decoded decode(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  return decode_multibyte(text, pos);
}

// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c);

}  // namespace taviscor::policy_engine::utf8
