/*
 * Pins the base64 codec to one text per byte string: encoding and decoding must agree on the
 * accepted pairs, and other spellings must fail with an exact message.
 */
#include "taviscor/common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taviscor::common {
namespace {

TEST(Base64, RoundTripsEveryLengthModuloThree) {
  // The last case reaches both symbols of the standard alphabet: FB EF BE is four sextets of 62,
  // '+', and FF starts with 63, '/'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xef\xbe\xff", "++++/w=="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RefusesEverythingButTheOneCanonicalText) {
  // The length is reported before the alphabet, as the newline case shows. 'h' is 33, 100001 in
  // binary, but after one byte just its top two bits carry data, so the low four must be zero.
  // Padding counts as outside the alphabet except at the very end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "invalid base64: length 2 is not a multiple of 4"},
      {"Zg=", "invalid base64: length 3 is not a multiple of 4"},
      {"Zh==", "invalid base64: the last character has non-zero unused bits"},
      {"Zm9=", "invalid base64: the last character has non-zero unused bits"},
      {"Zm 9", "invalid base64: byte 2 is not in the alphabet"},
      {"Z===", "invalid base64: byte 1 is not in the alphabet"},
      {"Zg==Zg==", "invalid base64: byte 2 is not in the alphabet"},
      {"Zm9v\n", "invalid base64: length 5 is not a multiple of 4"},
      {"Zm-_", "invalid base64: byte 2 is not in the alphabet"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

}  // namespace
}  // namespace taviscor::common
