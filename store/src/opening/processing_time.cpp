// Reading the processing-time texts of the older activity log ("42ms").

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "taviscor/store/opening.hpp"

namespace taviscor::store {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed one- to three-byte sequence `bytes`
// (every white space character is at most three bytes long), else nothing.
std::optional<char32_t> decode_short_utf8(std::string_view bytes) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto continuation = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  if (bytes.size() == 1 && b(0) < 0x80) return b(0);
  if (bytes.size() == 2 && (b(0) & 0xE0) == 0xC0 && continuation(1)) {
    return static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
  }
  if (bytes.size() == 3 && (b(0) & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    return static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
  }
  return std::nullopt;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_length(static_cast<unsigned char>(text.front()));
    if (n > text.size()) break;
    const auto c = decode_short_utf8(text.substr(0, n));
    if (!c || !is_unicode_space(*c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto c = decode_short_utf8(text.substr(start));
    if (!c || !is_unicode_space(*c)) break;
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
