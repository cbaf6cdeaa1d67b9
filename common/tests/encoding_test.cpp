/*
 * Checks the hex, Base64 and percent codecs against fixed pairs of text and bytes, then by sending
 * bytes through an encoder and back. Decoders give either the bytes or a refusal, and the hex
 * decoder's refusal carries the offset where reading failed. The tests share no state, so they can
 * run in any order.
 */
#include "taviscor/common/encoding.hpp"

#include <gtest/gtest.h>

namespace taviscor::common {
namespace {

TEST(Hex, EncodesEveryByteInEitherCaseAndReadsDigits) {
  // The length of 5 keeps the leading NUL; built from the literal alone, the string would be
  // empty.
  const std::string bytes("\x00\x0f\x10\xab\xff", 5);
  EXPECT_EQ(hex_encode(bytes), "000f10abff");
  EXPECT_EQ(hex_encode(bytes, HexCase::upper), "000F10ABFF");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(hex_digit_value('7'), 7u);
  EXPECT_EQ(hex_digit_value('c'), 12u);
  EXPECT_EQ(hex_digit_value('C'), 12u);
  // '/' and ':' enclose the digits, while '@' and '`' come just before 'A' and 'a', so a bound
  // that is off by one shows up here.
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_FALSE(hex_digit_value(c)) << int(c);
}

TEST(Hex, DecodesEitherCaseAndNamesTheFirstBadCharacter) {
  EXPECT_EQ(hex_decode("00fF10aB"), std::string("\x00\xff\x10\xab", 4));
  EXPECT_EQ(hex_decode(""), "");
  EXPECT_EQ(hex_decode("0g"), std::unexpected(std::size_t{1}));
  EXPECT_EQ(hex_decode("x0"), std::unexpected(std::size_t{0}));
  // An odd length is reported at the end of the text, here 3, as no single character is wrong.
  EXPECT_EQ(hex_decode("abc"), std::unexpected(std::size_t{3}));
  EXPECT_EQ(hex_decode("ab c"), std::unexpected(std::size_t{2}));
}

TEST(Base64, DecodesPaddedTextAndRefusesEverythingElse) {
  // "+/+/" is the sextets 62, 63, 62, 63, whose 24 bits regroup into fb ff bf.
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""},        {"Zg==", "f"},        {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& [text, bytes] : good) {
    EXPECT_EQ(base64_decode(text), std::string(bytes)) << text;
    EXPECT_EQ(base64_encode(bytes), text);
  }
  for (const std::string_view bad :
       {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm9v\n", "Zm 9v", "Zm-_", "Zg=a", "=Zm9", "Zm9vYg"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Percent, DecodesEscapesAndPlusAsAsked) {
  EXPECT_EQ(percent_decode("a%20b+c%2Fd%2f"), "a b+c/d/");
  EXPECT_EQ(percent_decode("a%20b+c", PlusSign::space), "a b c");
  EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xff", 2));
  for (const std::string_view bad : {"%", "%4", "a%4", "%g0", "%0g", "%%41"})
    EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(Percent, EncodingsReadBackThroughTheDecoder) {
  EXPECT_EQ(percent_encode("a b+c/ü~*"), "a%20b%2Bc%2F%C3%BC~%2A");
  EXPECT_EQ(form_urlencode("page=audits & more/ü*-._~"), "page%3Daudits+%26+more%2F%C3%BC*-._%7E");
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  // The form encoder writes a space as '+', so only PlusSign::space restores byte 0x20.
  EXPECT_EQ(percent_decode(form_urlencode(every), PlusSign::space), every);
  EXPECT_EQ(percent_decode(percent_encode(every)), every);
}

}  // namespace
}  // namespace taviscor::common
