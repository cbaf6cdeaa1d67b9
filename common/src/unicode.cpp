/*
 * Decodes, checks and writes UTF-8, and sorts code points into white space and word characters.
 * The decoder reports how many bytes to step over even for bad input, so a loop over text moves
 * forward on every call. The classifiers take code points that are already decoded; only the word
 * test consults utf8proc, and only beyond ASCII.
 */
#include "taviscor/common/unicode.hpp"

#include <utf8proc.h>

namespace taviscor::common {

// Needs pos < text.size(), since the lead byte is read unchecked. ASCII leads end in kBad, so
// callers handle them first, as is_valid_utf8 does. For E2 82 AC, c goes 0x2, 0x82, 0x20AC.
DecodedChar decode_utf8_multibyte(std::string_view text, std::size_t pos) {
  constexpr DecodedChar kBad{0xFFFD, 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t c = 0;
  unsigned char low = 0x80;   // bounds of the second byte, which rule out
  unsigned char high = 0xBF;  // overlongs, surrogates and values past U+10FFFF
  // C0 and C1 could only start overlongs, and 80 to BF are continuation bytes, so none of them may
  // lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kBad;
  }
  const std::size_t available = text.size() - pos;
  for (std::size_t i = 1; i < length; ++i) {
    // The length of a failure is the count of bytes that still fitted, so decoding resumes at the
    // offending byte: in E2 82 41 two bytes are skipped and the 'A' survives.
    if (i >= available) return {0xFFFD, i, false};
    const unsigned char next = byte(i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return {0xFFFD, i, false};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const DecodedChar decoded = decode_utf8_multibyte(text, pos);
    if (!decoded.valid) return false;
    pos += decoded.length;
  }
  return true;
}

// Picks the shortest form by range; c is not checked, so the caller must pass a scalar value.
// U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero width space, which is not White_Space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  if (cp > 0x10FFFF) return false;
  // The two joiners have category Cf, which the switch below would refuse.
  if (cp == 0x200C || cp == 0x200D) return true;
  // Circled and squared letters are symbols (So) by category, so they must be accepted before the
  // lookup.
  if ((cp >= 0x24B6 && cp <= 0x24E9) || (cp >= 0x1F130 && cp <= 0x1F149) ||
      (cp >= 0x1F150 && cp <= 0x1F169) || (cp >= 0x1F170 && cp <= 0x1F189)) {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

}  // namespace taviscor::common
