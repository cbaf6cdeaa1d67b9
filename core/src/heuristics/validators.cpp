#include "taviscor/core/heuristics/validators.hpp"

#include <string>
#include <vector>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core::heuristics {
namespace {

// The ASCII digits of `text` in order, as values 0-9.
std::basic_string<unsigned char> ascii_digits(std::string_view text) {
  std::basic_string<unsigned char> digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(static_cast<unsigned char>(c - '0'));
  }
  return digits;
}

}  // namespace

bool luhn(std::string_view candidate) {
  const auto digits = ascii_digits(candidate);
  if (digits.size() < 13 || digits.size() > 19) return false;
  unsigned sum = 0;
  bool double_it = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned value = *it;
    if (double_it) {
      value *= 2;
      if (value > 9) value -= 9;
    }
    sum += value;
    double_it = !double_it;
  }
  return sum % 10 == 0;
}

bool mod97(std::string_view candidate) {
  // Characters (not bytes) without white space.
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < candidate.size();) {
    const auto decoded = common::decode_utf8(candidate, i);
    // A bad byte counts as one character of its own.
    const std::size_t length = decoded.valid ? decoded.length : 1;
    if (!(decoded.valid && common::is_white_space(decoded.code_point)))
      chars.push_back(candidate.substr(i, length));
    i += length;
  }
  if (chars.size() <= 4) return false;
  unsigned remainder = 0;
  const auto fold = [&](char c) {
    if (c >= '0' && c <= '9') remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
  };
  for (std::size_t n = 0; n < chars.size(); ++n) {
    const auto piece = chars[(n + 4) % chars.size()];
    if (piece.size() == 1 && piece[0] >= 'A' && piece[0] <= 'Z') {
      const int value = piece[0] - 'A' + 10;
      fold(static_cast<char>('0' + value / 10));
      fold(static_cast<char>('0' + value % 10));
    } else {
      for (const char c : piece) fold(c);
    }
  }
  return remainder == 1;
}

bool steuer_id(std::string_view candidate) {
  const auto digits = ascii_digits(candidate);
  if (digits.size() != 11 || digits[0] == 0) return false;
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
