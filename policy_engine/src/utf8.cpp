/*
 * Decodes and strictly checks multi-byte UTF-8 sequences and classifies white space; each failure
 * consumes one byte, so a caller can resume at the next.
 */
#include "utf8.hpp"

namespace taviscor::policy_engine::utf8 {

Decoded decode_multibyte(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);

  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return {0, 1, false};
  }
  // The subtraction cannot wrap, since pos < text.size().
  if (text.size() - pos < length) return {0, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {0, 1, false};
    c = (c << 6) | (next & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 80 gives 0, below its minimum 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 1, false};
  return {c, length, true};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace taviscor::policy_engine::utf8
