/*
 * Checks that valid semantic versions come back unchanged from parsing and writing and that
 * malformed ones are refused, then checks the text helpers for Unicode white space and invalid
 * UTF-8.
 */
#include "taviscor/common/semver.hpp"

#include <gtest/gtest.h>

#include "taviscor/common/text.hpp"

namespace taviscor::common {
namespace {

TEST(SemVer, ReadsTheStandardFormAndWritesItBack) {
  // 18446744073709551615 is 2^64 - 1; one more is among the invalid texts. Leading zeros pass in
  // build metadata (+001) but not in a numeric pre-release part (-01).
  const char* valid[] = {"0.1.0",     "1.2.3-rc.1+build.5", "2026.4.25-dev.20260425t092002z",
                         "1.0.0+001", "1.0.0-0.3.7",        "18446744073709551615.0.0"};
  for (const char* text : valid) {
    SCOPED_TRACE(text);
    auto version = parse_semver(text);
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->to_string(), text);
  }
  const char* invalid[] = {"v1.0.0",     "1.0",    "1",         "",
                           "01.0.0",     "1.0.0-", "1.0.0-01",  "1.0.0+",
                           "1.0.0-a..b", "1.0.0 ", "1.0.0-a_b", "18446744073709551616.0.0"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text));
  }
}

TEST(Text, BlankMeansUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"));
  EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank("\xEF\xBB\xBF"));
  EXPECT_FALSE(is_blank(" \xff"));
  // The result is a byte offset: U+3000 takes three bytes in UTF-8.
  EXPECT_EQ(first_non_white_space("\u3000{"), 3u);
  EXPECT_EQ(replace_invalid_utf8("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace taviscor::common
