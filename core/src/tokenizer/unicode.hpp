#pragma once

// UTF-8 decoding and the character classes the tokenizer components test.
// Classes follow the definitions the tokenizer.json format was written
// against (the White_Space property, Unicode general categories).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taviscor::core::tokenizer {

// Decodes the code point at `pos` of valid UTF-8 `s`, advancing `pos`.
char32_t next_char(std::string_view s, std::size_t& pos);
// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t utf8_length(unsigned char lead);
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
