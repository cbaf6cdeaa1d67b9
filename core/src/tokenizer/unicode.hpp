#pragma once

// The character classes the tokenizer components test, beyond the shared
// ones of common/unicode.hpp. Classes follow the definitions the
// tokenizer.json format was written against (Unicode general categories).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core::tokenizer {

// The code point at `pos` of valid UTF-8 `s`, advancing `pos` past it.
inline char32_t next_char(std::string_view s, std::size_t& pos) {
  const common::DecodedChar decoded = common::decode_utf8(s, pos);
  pos += decoded.length;
  return decoded.code_point;
}

bool is_bert_whitespace(char32_t c);  // White_Space plus \t \n \r
bool is_control(char32_t c);          // category C*, except \t \n \r
bool is_punctuation(char32_t c);      // ASCII punctuation or category P*
bool is_chinese_char(char32_t c);     // CJK ideograph blocks
bool is_nonspacing_mark(char32_t c);  // category Mn
bool is_numeric(char32_t c);          // category N*
bool is_alphanumeric(char32_t c);     // categories L* and N*
// Full lower-case mapping (one or two code points) appended to `out`.
void append_lowercase(std::string& out, char32_t c);

}  // namespace taviscor::core::tokenizer
