/*
 * Runs encode_placeholders over a table of texts and spans, then once with custom options, and
 * compares the complete output string each time. Spans are half-open byte offsets, so the end is
 * the first byte left outside.
 */
#include "taviscor/core/translators/placeholder_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace taviscor::core {
namespace {

Entity span(std::string group, std::size_t start, std::size_t end, float score = 0.9F) {
  return Entity{std::move(group), score, "", start, end};
}

struct Case {
  const char* name;
  std::string text;
  std::vector<Entity> entities;
  std::string expected;
};

TEST(PlaceholderEncoderTest, EncodesTheTableOfCases) {
  const std::string multibyte = "é€ jane@x.io 😀";  // é 2 bytes, € 3 bytes, 😀 4 bytes
  // Two, three and one bytes come before the address, so at is 6 and its nine ASCII bytes end at
  // 15.
  const std::size_t at = multibyte.find("jane");
  const Case cases[] = {
      {"one phone", "call 5550100 now", {span("PHONE", 5, 12)}, "call <<PII:PHONE:1>> now"},
      {"blanks at both ends stay outside",
       "call  5550100  now",
       {span("PHONE", 4, 15)},
       "call  <<PII:PHONE:1>>  now"},
      {"nothing to place",
       "a    b c",
       {span("X", 1, 5), span("X", 3, 3), span("X", 6, 5), span("X", 7, 9), span("X", 0, 1, -0.5F)},
       "a    b c"},
      {"per-label numbering left to right",
       "a@x P b@y",
       {span("EMAIL", 0, 3), span("PERSON", 4, 5), span("EMAIL", 6, 9)},
       "<<PII:EMAIL:1>> <<PII:PERSON:1>> <<PII:EMAIL:2>>"},
      {"same start: the longer wins", "abcdef", {span("A", 0, 2), span("B", 0, 4)}, "<<PII:B:1>>ef"},
      {"overlap: the first start wins", "abcdef", {span("B", 2, 6), span("A", 0, 4)}, "<<PII:A:1>>ef"},
      {"numbered by position, not input order",
       "x1 x2 x3",
       {span("N", 6, 8), span("N", 0, 2), span("N", 3, 5)},
       "<<PII:N:1>> <<PII:N:2>> <<PII:N:3>>"},
      {"multi-byte text around the span", multibyte, {span("EMAIL", at, at + 9)}, "é€ <<PII:EMAIL:1>> 😀"},
      {"non-breaking and ideographic spaces are trimmed",
       "a\u00A0bc\u3000d",
       {span("X", 1, 8)},
       "a\u00A0<<PII:X:1>>\u3000d"},
      {"offsets inside a character are skipped", multibyte, {span("X", 1, 4), span("Y", 0, 3)}, multibyte},
      {"a NaN score is not negative", "abc", {span("X", 0, 3, std::nanf(""))}, "<<PII:X:1>>"},
      {"labels are used as given", "ab", {span("e-mail {x}", 0, 2)}, "<<PII:e-mail {x}:1>>"},
      {"no entities", "unchanged", {}, "unchanged"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; EXPECT_EQ does not stop the loop, so later cases still
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_placeholders(c.text, c.entities), c.expected);
  }
}

TEST(PlaceholderEncoderTest, TemplatePiecesAreReplacedInOrder) {
  PlaceholderEncoderOptions options;
  options.opening_mark = "[";
  options.closing_mark = "]";
  options.name_space = "NS";
  // The pieces stand in reverse of the default output's order, so a fixed order would fail here.
  options.body_template = "{id}/{label}/{namespace}";
  const std::vector<Entity> entities = {span("L", 0, 1), span("L", 2, 3)};
  EXPECT_EQ(encode_placeholders("a b", entities, options), "[1/L/NS] [2/L/NS]");
}

}  // namespace
}  // namespace taviscor::core
