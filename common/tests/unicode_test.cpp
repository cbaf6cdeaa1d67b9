#include "taviscor/common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taviscor::common {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("a\x80"));             // lone continuation
}

TEST(Utf8, DecodesCharactersAndMeasuresIllFormedParts) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xc3\xbc", 0xFC, 2, true},
      {"\xe2\x80\x8d", 0x200D, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xc0\xaf", 0xFFFD, 1, false},      // never a lead byte
      {"\xe2\x82", 0xFFFD, 2, false},      // truncated after two bytes
      {"\xe2\x82x", 0xFFFD, 2, false},     // broken after two bytes
      {"\xe0\x80\xaf", 0xFFFD, 1, false},  // overlong: the second byte is out of range
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xf0\x9f\x98", 0xFFFD, 3, false},
  };
  for (const auto& c : cases) {
    const DecodedChar decoded = decode_utf8(c.text, 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
    EXPECT_EQ(decoded.length, c.length) << c.text;
    EXPECT_EQ(decoded.valid, c.valid) << c.text;
  }
  std::string out;
  for (const char32_t c : {U'a', U'\u00fc', U'\u200d', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xc3\xbc\xe2\x80\x8d\xf0\x9f\x98\x80");
}

TEST(UnicodeClasses, WhiteSpaceAndWordCharacters) {
  for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                           U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'a', U'\u200b', U'\u180e', U'\ufeff', U'\u001c'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Alphabetic (letters, letter numbers, circled letters), marks, decimal
  // numbers, connector punctuation and the join controls.
  for (const char32_t c : {U'a', U'Z', U'_', U'7', U'\u00fc', U'\u0301', U'\u0345', U'\u0663', U'\u2160',
                           U'\u203f', U'\u200c', U'\u200d', U'\u24d0', U'\U0001F130', U'\u4e2d'}) {
    EXPECT_TRUE(is_word_char(c)) << static_cast<unsigned>(c);
  }
  // Other numbers, symbols, punctuation and spaces are not.
  for (const char32_t c : {U'-', U' ', U'\u00bc', U'\u00b2', U'\u2460', U'\u20ac', U'\u00a0', U'\u200b',
                           U'\U0001F600', U'\u00b7'}) {
    EXPECT_FALSE(is_word_char(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace taviscor::common
