/*
 * Checks the lookup from a name to an enum value and the message for a name outside the set. Both
 * take the set of values and a function that names one value, so two small enums serve as
 * fixtures. Part of the lookup is checked at compile time, the rest at run time.
 */
#include "taviscor/common/named_values.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace taviscor::common {
namespace {

enum class Pair { first, second };
enum class Triple { a, b, c };
constexpr std::array kPairs{Pair::first, Pair::second};
constexpr std::array kTriples{Triple::a, Triple::b, Triple::c};

constexpr std::string_view pair_name(Pair value) { return value == Pair::first ? "first" : "second"; }
constexpr std::string_view triple_name(Triple value) {
  return value == Triple::a ? "a" : value == Triple::b ? "b" : "c";
}

static_assert(value_named(kPairs, "second", pair_name) == Pair::second);
static_assert(!value_named(kPairs, "Second", pair_name));

TEST(NamedValues, OnlyTheExactNameReadsBack) {
  for (const Pair value : kPairs) EXPECT_EQ(value_named(kPairs, pair_name(value), pair_name), value);
  for (const std::string_view text : {"", "First", "first ", " first", "firs"}) {
    EXPECT_FALSE(value_named(kPairs, text, pair_name)) << "`" << text << "`";
  }
  // The length of 6 keeps the NUL in the view, so the comparison has to cover the length and not
  // stop at "first".
  EXPECT_FALSE(value_named(kPairs, std::string_view("first\0", 6), pair_name)) << "an embedded NUL";
}

TEST(NamedValues, TheRefusalNamesTheTextAndTheSet) {
  EXPECT_EQ(unknown_name("Second", kPairs, pair_name),
            "unknown variant `Second`, expected `first` or `second`");
  // Two values are joined by "or"; three switch to the "one of" list.
  EXPECT_EQ(unknown_name("", kTriples, triple_name), "unknown variant ``, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace taviscor::common
