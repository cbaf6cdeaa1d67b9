#include "taviscor/core/heuristics/validators.hpp"

#include <array>
#include <cstddef>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core::heuristics {

// The validators run once for every candidate of their rules, thousands of
// times on a long text dense with findings: none of them allocates.

bool luhn(std::string_view candidate) {
  // The ASCII digits from the right; anything else is skipped.
  unsigned sum = 0;
  std::size_t count = 0;
  for (auto it = candidate.rbegin(); it != candidate.rend(); ++it) {
    if (*it < '0' || *it > '9') continue;
    unsigned value = static_cast<unsigned>(*it - '0');
    if (count % 2 == 1) {
      value *= 2;
      if (value > 9) value -= 9;
    }
    sum += value;
    ++count;
  }
  return count >= 13 && count <= 19 && sum % 10 == 0;
}

bool mod97(std::string_view candidate) {
  // The characters (not bytes) without white space, the first four moved to
  // the end. Only the bytes A-Z and 0-9 add digits: a character of several
  // bytes has none of them, and a bad byte counts as one character of its own.
  unsigned remainder = 0;
  const auto fold_digit = [&](unsigned digit) { remainder = (remainder * 10 + digit) % 97; };
  const auto fold = [&](std::string_view piece) {
    for (const char c : piece) {
      if (c >= '0' && c <= '9') {
        fold_digit(static_cast<unsigned>(c - '0'));
      } else if (c >= 'A' && c <= 'Z') {
        const auto value = static_cast<unsigned>(c - 'A' + 10);
        fold_digit(value / 10);
        fold_digit(value % 10);
      }
    }
  };
  std::array<std::string_view, 4> first;
  std::size_t count = 0;
  for (std::size_t i = 0; i < candidate.size();) {
    const auto decoded = common::decode_utf8(candidate, i);
    const std::size_t length = decoded.valid ? decoded.length : 1;
    if (!(decoded.valid && common::is_white_space(decoded.code_point))) {
      const auto piece = candidate.substr(i, length);
      if (count < first.size()) {
        first[count] = piece;
      } else {
        fold(piece);
      }
      ++count;
    }
    i += length;
  }
  if (count <= first.size()) return false;
  for (const auto piece : first) fold(piece);
  return remainder == 1;
}

bool steuer_id(std::string_view candidate) {
  // Exactly 11 ASCII digits; anything else is skipped.
  std::array<unsigned, 11> digits{};
  std::size_t count = 0;
  for (const char c : candidate) {
    if (c < '0' || c > '9') continue;
    if (count == digits.size()) return false;
    digits[count++] = static_cast<unsigned>(c - '0');
  }
  if (count != digits.size() || digits[0] == 0) return false;
  unsigned product = 10;
  for (std::size_t i = 0; i < 10; ++i) {
    unsigned sum = (digits[i] + product) % 10;
    if (sum == 0) sum = 10;
    product = (2 * sum) % 11;
  }
  unsigned check = 11 - product;
  if (check == 10) check = 0;
  return digits[10] == check;
}

}  // namespace taviscor::core::heuristics
