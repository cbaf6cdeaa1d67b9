#include "taviscor/common/unicode_text.hpp"

namespace taviscor::common {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // 1 for a byte that starts no valid sequence
};

constexpr char32_t kInvalid = 0xFFFFFFFF;

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (at + length > text.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {kInvalid, 1};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kInvalid, 1};
  return {value, length};
}

// The start of the scalar value that ends at `end` (exclusive).
std::size_t previous_start(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t start = end - length;
    const Decoded decoded = decode_at(text, start);
    if (decoded.code_point != kInvalid && decoded.length == length) return start;
  }
  return end - 1;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded decoded = decode_at(text, begin);
    if (decoded.code_point == kInvalid || !is_unicode_space(decoded.code_point)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    const Decoded decoded = decode_at(text, start);
    if (decoded.code_point == kInvalid || !is_unicode_space(decoded.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

ScalarPrefix utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count; ++taken) {
    if (at >= text.size()) return {at, false};
    at += decode_at(text, at).length;
  }
  return {at, at < text.size()};
}

}  // namespace taviscor::common
