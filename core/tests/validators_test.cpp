#include "taviscor/core/heuristics/validators.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taviscor::core::heuristics {
namespace {

struct Case {
  std::string_view candidate;
  bool valid;
};

TEST(ValidatorsTest, Luhn) {
  const Case cases[] = {
      {"4111 1111 1111 1111", true},
      {"4111-1111-1111-1111", true},
      {"4111111111111111", true},
      {"378282246310005", true},        // 15 digits
      {"4111 1111 1111 1112", false},   // last digit changed
      {"411111111111", false},          // 12 digits
      {"41111111111111111111", false},  // 20 digits
      {"4111x1111y1111z1111!", true},   // anything else is skipped
      {"4111111111119", true},          // 13 digits
      {"4111111111111111110", true},    // 19 digits
      {"٤١١١ ١١١١ ١١١١ ١١١١", false},   // other scripts' digits are skipped
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(luhn(c.candidate), c.valid) << c.candidate;
}

TEST(ValidatorsTest, Mod97) {
  const Case cases[] = {
      {"DE89 3704 0044 0532 0130 00", true},
      {"DE89370400440532013000", true},
      {"GB82 WEST 1234 5698 7654 32", true},
      {"DE89\u00A03704\u20030044 0532 0130 00", true},  // Unicode white space is removed
      {"DE89 3704 0044 0532 0130 01", false},
      {"de89370400440532013000", false},     // lower-case letters are skipped, not converted
      {"D E 8 9 370400440532013000", true},  // the first four characters, white space apart
      {"DE89\xFF"
       "370400440532013000",
       true},  // a bad byte is a character that adds no digit
      {"\xFF"
       "DE89370400440532013000",
       false},          // ... and one of the four moved to the end
      {"DE89", false},  // four characters or fewer
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mod97(c.candidate), c.valid) << c.candidate;
}

TEST(ValidatorsTest, SteuerId) {
  const Case cases[] = {
      {"86095742719", true},   {"86 095 742 719", true},
      {"47036892816", true},   {"86095742718", false},  // wrong check digit
      {"06095742719", false},                           // first digit 0
      {"8609574271", false},                            // 10 digits
      {"860957427190", false},                          // 12 digits
      {"8609574271x9", true},                           // anything else is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(steuer_id(c.candidate), c.valid) << c.candidate;
}

}  // namespace
}  // namespace taviscor::core::heuristics
