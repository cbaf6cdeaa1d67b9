#pragma once

// The Unicode character classes of the rule dialect, shared by the pattern
// translator, the boundary marker and the validators so that they agree.

#include <cstddef>
#include <string_view>

namespace taviscor::core::heuristics {

// One decoded character: its code point (-1 for a byte that does not start
// valid UTF-8) and its length in bytes (at least 1).
struct DecodedChar {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the character at `offset` (< text.size()).
[[nodiscard]] DecodedChar decode_at(std::string_view text, std::size_t offset);

// \w: letters, marks, decimal digits, letter numbers, connector punctuation,
// the two joiners and the alphabetic circled letters.
[[nodiscard]] bool is_word_char(char32_t code_point);

// \s: the White_Space property.
[[nodiscard]] bool is_space_char(char32_t code_point);

// The same classes as bodies of RE2 bracket classes, without the brackets.
inline constexpr std::string_view kWordClassBody =
    R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149})"
    R"(\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";
inline constexpr std::string_view kSpaceClassBody =
    R"(\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
inline constexpr std::string_view kDigitClass = R"(\p{Nd})";

}  // namespace taviscor::core::heuristics
