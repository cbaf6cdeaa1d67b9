/*
 * Trims Unicode white space from both ends and measures prefixes in characters, without copying
 * the text. Trimming backwards has to find where the last character starts, so it tries candidate
 * starts and decodes forwards from each.
 */
#include "taviscor/common/unicode_text.hpp"

#include "taviscor/common/unicode.hpp"

namespace taviscor::common {
namespace {

// The start of the character that ends at `end` (exclusive): the longest
// valid sequence that ends there, else the last byte alone.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // The length must match too: for "a " the try at 2 decodes just 'a', so the space is taken
  // alone. For E2 80 83 the try at 2 fails and the one at 3 fits.
  for (std::size_t length = 2; length <= 4 && length <= end; ++length) {
    const DecodedChar decoded = decode_utf8(text, end - length);
    if (decoded.valid && decoded.length == length) return end - length;
  }
  return end - 1;
}

bool space_at(const DecodedChar& decoded) { return decoded.valid && is_white_space(decoded.code_point); }

}  // namespace

std::string_view trim_unicode_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedChar decoded = decode_utf8(text, begin);
    if (!space_at(decoded)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!space_at(decode_utf8(text, start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

ScalarPrefix utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count; ++taken) {
    if (at >= text.size()) return {at, false};
    // A bad sequence counts as one character, whatever length the decoder gives it.
    at += decode_utf8(text, at).length;
  }
  return {at, at < text.size()};
}

}  // namespace taviscor::common
