#pragma once

// UTF-8 and the Unicode character classes that more than one module tests:
// the one decoder and validator, White_Space, and the word characters of
// regular expressions. Rules, tokenizer patterns and their reference
// scanners all take these, so that they can never disagree.

#include <cstddef>
#include <string>
#include <string_view>

namespace taviscor::common {

// One decoded character.
struct DecodedChar {
  char32_t code_point;  // U+FFFD when not valid
  std::size_t length;   // bytes of the character, or of the ill-formed part
  bool valid;
};

// The non-ASCII part of decode_utf8.
[[nodiscard]] DecodedChar decode_utf8_multibyte(std::string_view text, std::size_t pos);

// Decodes the character at text[pos] (pos < text.size()). Overlong forms,
// surrogates and values past U+10FFFF are not valid; an ill-formed sequence
// has the length of its maximal ill-formed prefix (1 to 3 bytes), as the
// standard U+FFFD substitution counts it. Callers that treat bad input byte
// by byte step over one byte instead.
[[nodiscard]] inline DecodedChar decode_utf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  return decode_utf8_multibyte(text, pos);
}

// Whether `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Length of the sequence led by `lead` in text already known to be valid.
[[nodiscard]] inline std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

[[nodiscard]] inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Appends the UTF-8 form of a code point (<= U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point);

// A word character (\w and the sides of \b): alphabetic, marks, decimal
// numbers, connector punctuation and the two join controls. Alphabetic is
// the letters, letter numbers and the other alphabetic characters, which
// beyond marks are the circled and squared Latin letters.
[[nodiscard]] bool is_word_char(char32_t code_point);

// The same classes as bodies of bracket classes (without the brackets),
// spelled so that both RE2 and Oniguruma read them alike.
inline constexpr std::string_view kWordClassBody =
    R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149})"
    R"(\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";
inline constexpr std::string_view kWhiteSpaceClassBody =
    R"(\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

}  // namespace taviscor::common
