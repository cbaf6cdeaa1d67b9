// Reading the processing-time texts of the older activity log ("42ms").

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "taviscor/common/unicode.hpp"
#include "taviscor/store/opening.hpp"

namespace taviscor::store {
namespace {

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const common::DecodedChar c = common::decode_utf8(text, 0);
    if (!c.valid || !common::is_white_space(c.code_point)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    // Every white space character is at most three bytes long.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 &&
           common::is_utf8_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const common::DecodedChar c = common::decode_utf8(text, start);
    if (!c.valid || c.length != text.size() - start || !common::is_white_space(c.code_point)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// For a finite decimal text that is out of a double's range: true when its
// magnitude is too large, false when it is too small (it then reads as 0).
bool beyond_largest_double(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (const char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // The decimal place of the first significant digit.
  const std::int64_t place =
      first < dot ? static_cast<std::int64_t>(dot - first) : -static_cast<std::int64_t>(first - dot - 1);
  return place + exponent > 0;
}

std::int64_t saturate_rounded(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  constexpr double kTwo63 = 9223372036854775808.0;
  if (rounded >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
  // from_chars takes a leading "-" but not "+", and also takes "nan(...)",
  // which is not a number text here.
  std::string_view number = text;
  if (number.starts_with('+')) {
    number.remove_prefix(1);
    if (number.starts_with('-')) return std::nullopt;
  }
  if (number.empty() || number.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (end != number.data() + number.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    if (!beyond_largest_double(number)) return 0.0;
    return number.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity();
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_processing_time_ms(std::optional<std::string_view> text) {
  std::string_view rest = trim_unicode_space(text.value_or(std::string_view()));
  if (rest.size() >= 2 && rest.ends_with("ms")) rest.remove_suffix(2);
  const auto value = parse_decimal_number(rest);
  if (!value) return std::nullopt;
  return saturate_rounded(*value);
}

}  // namespace taviscor::store
