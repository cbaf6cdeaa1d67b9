/*
 * Scans and rewrites text that may hold broken UTF-8 or control bytes. The first two functions
 * walk it by decoded character, while printable goes byte by byte and so leaves UTF-8 sequences
 * untouched.
 */
#include "taviscor/common/text.hpp"

#include "taviscor/common/encoding.hpp"
#include "taviscor/common/unicode.hpp"

namespace taviscor::common {

std::size_t first_non_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const DecodedChar c = decode_utf8(text, at);
    // A bad sequence counts as text, so its offset is returned.
    if (!c.valid || !is_white_space(c.code_point)) return at;
    at += c.length;
  }
  return std::string_view::npos;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const DecodedChar c = decode_utf8(text, at);
    if (!c.valid) {
      out += "\xEF\xBF\xBD";  // one for each bad byte
      // Steps one byte, not c.length: a truncated E2 82 gives two replacement characters.
      ++at;
    } else {
      out.append(text.substr(at, c.length));
      at += c.length;
    }
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      append_hex_byte(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace taviscor::common
