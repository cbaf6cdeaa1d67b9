#pragma once

// UTF-8 decoding and the character classes the tokenizer components test.
// Classes follow the definitions the tokenizer.json format was written
// against (the White_Space property, Unicode general categories).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taviscor::core::tokenizer {

// Length in bytes of the UTF-8 sequence that starts with `lead`.
inline std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// Decodes the code point at `pos` of valid UTF-8 `s`, advancing `pos`.
inline char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t n = utf8_length(b0);
  char32_t c = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += n;
  return c;
}
void append_utf8(std::string& out, char32_t c);
[[nodiscard]] bool is_valid_utf8(std::string_view s);

bool is_whitespace(char32_t c);       // White_Space property
bool is_bert_whitespace(char32_t c);  // whitespace plus \t \n \r
bool is_control(char32_t c);          // category C*, except \t \n \r
bool is_punctuation(char32_t c);      // ASCII punctuation or category P*
bool is_chinese_char(char32_t c);     // CJK ideograph blocks
bool is_nonspacing_mark(char32_t c);  // category Mn
bool is_numeric(char32_t c);          // category N*
bool is_alphanumeric(char32_t c);     // categories L* and N*
// Full lower-case mapping (one or two code points) appended to `out`.
void append_lowercase(std::string& out, char32_t c);

}  // namespace taviscor::core::tokenizer
