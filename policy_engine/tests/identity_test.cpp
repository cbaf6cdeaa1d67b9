/*
 * Checks the text rules for identities with three tables: one for normalisation and two for
 * yes-or-no predicates. The normalisation test feeds its result through the function a second
 * time, so a change that breaks idempotence fails even when the first result is right. Both
 * predicate tests hand their rows to one shared template, which puts the failing input in the
 * trace.
 */
#include "taviscor/policy_engine/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace taviscor::policy_engine {
namespace {

struct NormalizeCase {
  std::string_view input;
  std::string_view expected;
};

// Runs of separators collapse to one dot and vanish at both ends: "  GitHub__Create-Issue  " loses
// its blanks, the two underscores become one dot and the hyphen another, giving
// "github.create.issue". Text made of separators alone ends up empty.
TEST(NormalizeDottedIdentity, Table) {
  const NormalizeCase cases[] = {
      {"  GitHub__Create-Issue  ", "github.create.issue"},
      {"a..b", "a.b"},
      {".a.", "a"},
      {"*", "*"},
      {" -_.: ", ""},
      {"", ""},
      {"Create Issue", "create.issue"},
      {"A:B", "a.b"},
      {"a\tb\nc", "a.b.c"},
      {"a-", "a"},
      {"My Server", "my.server"},
      // Unicode White_Space trims and separates: U+3000, U+00A0, U+2009, U+0085.
      {"\u3000a\u00A0b\u3000", "a.b"},
      {"x\u2009\u0085y", "x.y"},
      // Only ASCII letters are lower-cased; other characters stay as they are.
      {"\u00C9cole.Z", "\u00C9cole.z"},
      {"*.Foo", "*.foo"},
      // Bytes that are not UTF-8 are kept, never taken for separators.
      {"a\xFF"
       "b",
       "a\xFF"
       "b"},
      {"\xC2 x", "\xC2.x"},
  };
  for (const NormalizeCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const std::string once = normalize_dotted_identity(c.input);
    EXPECT_EQ(once, c.expected);
    // Identity checks re-normalise already normalised values.
    EXPECT_EQ(normalize_dotted_identity(once), once);
  }
}

struct PredicateCase {
  std::string_view input;
  bool expected;
};

// Taking the array by reference lets N be deduced, so added rows are covered without a count to
// maintain.
template <std::size_t N>
void expect_predicate(bool (*predicate)(std::string_view), const PredicateCase (&cases)[N]) {
  for (const PredicateCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(predicate(c.input), c.expected);
  }
}

TEST(IsDottedIdentifier, Table) {
  const PredicateCase cases[] = {
      {"*", true},         {"a.b", true},         {"com.apple.Safari", true},
      {"a-b.c_d.9", true}, {"*.*", true},         {"github.*", true},
      {"Safari", false},   {"com..apple", false}, {".a", false},
      {"a.", false},       {"", false},           {".", false},
      {"**.a", false},     {"a.b c", false},      {"a.b\u00E9", false},
      {"a.b/c", false},
  };
  expect_predicate(is_dotted_identifier, cases);
}

TEST(IsLiteralHost, Table) {
  const PredicateCase cases[] = {
      {"example.com", true},
      {"127.0.0.1", true},
      {"a.b-c.d", true},
      {"xn--e1a.com", true},
      {"localhost", false},
      {"Example.com", false},
      {"example.com:8080", false},
      {"example.com/", false},
      {"https://example.com", false},
      {"", false},
      {"a..b", false},
      {".a.b", false},
      {"a.b.", false},
      {"-a.b", false},
      {"a-.b", false},
      {"exa_mple.com", false},
      {"*.example.com", false},
      {"ex\u00E4mple.com", false},
  };
  expect_predicate(is_literal_host, cases);
}

}  // namespace
}  // namespace taviscor::policy_engine
