/*
 * Pins the exact text of the JSON output functions, since canonical output is compared byte for
 * byte. Numbers and strings are tested first through small helpers, then whole values with sorted
 * members, and last the output that keeps the given order, including JsonWriter.
 */
#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/shortest_number.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace taviscor::common {
namespace {

std::string double_text(double x) {
  std::string out;
  append_json_double(out, x);
  return out;
}

std::string string_text(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(CanonicalJsonTest, DoublesTakeTheShortestFormWithTheFixedNotationRule) {
  struct Case {
    double value;
    const char* text;
  };
  // k is the place of the decimal point when the value is written 0.d1d2... times 10^k: 0.00001 is
  // 0.1e-4, so k = -4, and 1e15 is 0.1e16, so k = 16. Plain notation holds from -4 to 16. Negative
  // zero keeps its sign, and NaN and infinity become null because JSON has no number for them.
  const Case cases[] = {
      {100.0, "100.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},  // k = -4: still plain
      {1e-6, "1e-6"},        // k = -5: exponent
      {1.2e-7, "1.2e-7"},
      {1e15, "1000000000000000.0"},  // k = 16: plain
      {1e16, "1e16"},                // k = 17: exponent
      {1.5e22, "1.5e22"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1e100, "-1e100"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(double_text(c.value), c.text);
  }
}

TEST(CanonicalJsonTest, DoublesReadBackToTheSameValue) {
  // The standard fixes the sequence of mt19937_64, so the same gtest seed gives the same values
  // again.
  std::mt19937_64 rng(static_cast<std::uint64_t>(testing::UnitTest::GetInstance()->random_seed()));
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random values, reach every exponent, subnormals included. About one pattern
    // in 2048 is NaN or infinite; those are skipped because their text is null.
    const double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    const std::string text = double_text(x);
    SCOPED_TRACE(text);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), x);
    // Positive exponents carry no plus sign: 1e16, not 1e+16.
    ASSERT_EQ(text.find('+'), std::string::npos);
  }
}

TEST(CanonicalJsonTest, FloatScoresWidenToTheirShortestDecimal) {
  // A plain widening of 0.95f gives about 0.949999988, which would print with all those digits.
  // shortest_double instead yields the double nearest to the float's own shortest decimal.
  EXPECT_EQ(shortest_double(0.95f), 0.95);
  EXPECT_EQ(double_text(shortest_double(0.95f)), "0.95");
  EXPECT_EQ(shortest_double(1.0f), 1.0);
  EXPECT_EQ(shortest_double(1e-7f), 1e-7);
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(shortest_double(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(shortest_double(std::numeric_limits<float>::infinity()), std::numeric_limits<double>::infinity());
}

TEST(CanonicalJsonTest, IntegersArePlainDigits) {
  std::string out;
  // The extremes of both types have more digits than a double can hold, so a detour through double
  // would show here.
  append_json_integer(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_json_unsigned(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
  // The parser's type decides the form: 1e2 is read as a floating value and prints as 100.0, while
  // 12 stays an integer.
  EXPECT_EQ(canonical_json_string(nlohmann::json::parse("[0,-7,12,1.0,1e2]")), "[0,-7,12,1.0,100.0]");
}

TEST(CanonicalJsonTest, StringsUseTheExactEscapes) {
  struct Case {
    std::string_view input;
    const char* text;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string_view("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/ \x7f", "\"/ \x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 becomes U+FFFD, one per maximal invalid prefix.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong solidus
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_text(c.input), c.text);
  }
}

TEST(CanonicalJsonTest, MembersSortByNameBytesAtEveryDepth) {
  // An ordered_json keeps the order of the input, so the sorting must come from the serializer. By
  // bytes, "" comes first, then B (42), a (61), ab, b (62) and é (C3 A9). The objects inside
  // arrays are sorted too.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(
      R"({"b":1,"\u00e9":0,"a":{"z":[{"y":1,"x":2}],"m":null},"B":true,"ab":"s","":false})");
  EXPECT_EQ(canonical_json_string(value),
            "{\"\":false,\"B\":true,\"a\":{\"m\":null,\"z\":[{\"x\":2,\"y\":1}]},\"ab\":\"s\",\"b\":1,"
            "\"\xC3\xA9\":0}");
  // A plain json already holds its members sorted; both kinds must give the same text.
  EXPECT_EQ(canonical_json_string(nlohmann::json(value)), canonical_json_string(value));
  // The match object of a scoped rule, whatever order it arrives in.
  EXPECT_EQ(canonical_json_string(nlohmann::json::parse(
                R"({"scope_kind":"host","registry_kind":"app","scope_key":"h","registry_key":"k"})")),
            R"({"registry_key":"k","registry_kind":"app","scope_key":"h","scope_kind":"host"})");
  EXPECT_EQ(canonical_json_string(nlohmann::json::object()), "{}");
  EXPECT_EQ(canonical_json_string(nlohmann::json::array()), "[]");
}

TEST(CanonicalJsonTest, DeclaredOrderIsKeptWhenAsked) {
  const auto value = nlohmann::ordered_json::parse(R"({"z":1,"a":[2.5,{"y":"q","b":null}]})");
  EXPECT_EQ(compact_json_in_order(value), R"({"z":1,"a":[2.5,{"y":"q","b":null}]})");

  // The writer puts in the commas itself, also after an empty array. Keys stay in call order, but
  // the object passed to value() is a plain json and comes out sorted, a before b. The real
  // newline in the string must appear as an escape.
  JsonWriter writer;
  writer.begin_object()
      .key("manifest_version")
      .unsigned_integer(1)
      .key("release_id")
      .string("r\n1")
      .key("list")
      .begin_array()
      .integer(-1)
      .number(0.5)
      .boolean(false)
      .null()
      .end_array()
      .key("empty")
      .begin_array()
      .end_array()
      .key("obj")
      .value(nlohmann::json::parse(R"({"b":1,"a":2})"))
      .end_object();
  EXPECT_EQ(writer.take(),
            R"({"manifest_version":1,"release_id":"r\n1","list":[-1,0.5,false,null],"empty":[],)"
            R"("obj":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace taviscor::common
