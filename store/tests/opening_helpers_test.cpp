#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "taviscor/store/opening.hpp"

namespace taviscor::store {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseProcessingTimeMs, Cases) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ms", std::nullopt},
      {"42", 42},
      {"42ms", 42},
      {" \t42.5ms\n ", 43},
      {"\u00a0\u3000 7ms\u2003", 7},  // Unicode white space around
      {"0.49", 0},
      {"12.5", 13},
      {"-12.5", -13},
      {"-0.5", -1},
      {"+3", 3},
      {"1e3ms", 1000},
      {"2E2", 200},
      {".5", 1},
      {"12 ms", std::nullopt},  // no second trim after the unit
      {"12MS", std::nullopt},
      {"12msms", std::nullopt},
      {"+-3", std::nullopt},
      {"0x10", std::nullopt},
      {"1,000", std::nullopt},
      {"nan(1)", std::nullopt},
      {"abc", std::nullopt},
      {"inf", kMax},
      {"Infinity", kMax},
      {"-inf", kMin},
      {"NaN", 0},
      {"1e19", kMax},
      {"-1e19", kMin},
      {"1e400", kMax},  // beyond a double: saturated
      {"-1e400", kMin},
      {"1e-400", 0},  // below a double: zero
      {"9223372036854775807", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : "absent");
    const std::optional<std::string_view> view =
        c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(parse_processing_time_ms(view), c.ms);
  }
}

ForeignKeyListRow key_to(std::string table) { return {.table = std::move(table), .from = "app_id"}; }

TEST(RegistriesForeignKeyCheck, Cases) {
  const struct {
    const char* name;
    std::vector<ForeignKeyListRow> rows;
    bool other_table;
  } cases[] = {
      {"no rows", {}, false},
      {"two to registries", {key_to("registries"), key_to("registries")}, false},
      {"one to apps among registries", {key_to("registries"), key_to("apps"), key_to("registries")}, true},
      {"capital R", {key_to("Registries")}, true},
      {"prefix only", {key_to("registries_old")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registries_foreign_key_check(c.rows), c.other_table);
  }
}

}  // namespace
}  // namespace taviscor::store
