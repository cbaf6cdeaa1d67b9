/*
 * Converts bytes to and from hex, base64 and percent-encoded text. The encoders accept any bytes
 * and cannot reject input; the decoders refuse malformed text as a whole and return no partial
 * result. Hex digits are written through append_hex_byte, which the percent encoders share, and
 * read through hex_digit_value. Decoded bytes are not checked to be valid UTF-8.
 */
#include "taviscor/common/encoding.hpp"

#include <array>
#include <cstdint>

namespace taviscor::common {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 digit, -1 for every other byte.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  // '=' stays at -1 as well, so padding in the wrong place fails like any foreign character.
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

void append_hex_byte(std::string& out, unsigned char byte, HexCase letters) {
  const std::string_view digits = letters == HexCase::lower ? kLowerDigits : kUpperDigits;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

std::string hex_encode(std::span<const unsigned char> bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) append_hex_byte(out, byte, letters);
  return out;
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
  return hex_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), letters);
}

std::optional<unsigned> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// On failure returns the offset of the first bad character, or the length of the text when the
// last pair lacks its second digit: "4g" gives 1 and "414" gives 3.
std::expected<std::string, std::size_t> hex_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = hex_digit_value(text[i]);
    if (!high) return std::unexpected(i);
    if (i + 1 == text.size()) return std::unexpected(text.size());
    const auto low = hex_digit_value(text[i + 1]);
    if (!low) return std::unexpected(i + 1);
    out.push_back(static_cast<char>(*high * 16 + *low));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters for each group of three bytes, a started one included: 4 bytes take 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit digits: "Man" becomes "TWFu".
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += {kBase64Alphabet[(n >> 18) & 63], kBase64Alphabet[(n >> 12) & 63], kBase64Alphabet[(n >> 6) & 63],
            kBase64Alphabet[n & 63]};
  }
  // One byte left gives two digits and "==", two bytes give three digits and "=": "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out += {kBase64Alphabet[(n >> 18) & 63], kBase64Alphabet[(n >> 12) & 63],
            rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=', '='};
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding is required, so text with its '=' left off is refused unless its length is a multiple
  // of 4.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // Padding only at the end of the last group: "xy==" or "xyz=".
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  // The padded group is left to the code after the loop, so every '=' met in the loop is an error.
  const std::size_t full = text.size() - (padding > 0 ? 4 : 0);
  std::size_t o = 0;
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = base64_value(text[i]), b = base64_value(text[i + 1]), c = base64_value(text[i + 2]),
              d = base64_value(text[i + 3]);
    // The OR is negative as soon as one of the values is -1, so one test covers all four. It must
    // come before the shifts.
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<char>(n >> 16);
    out[o++] = static_cast<char>((n >> 8) & 0xFF);
    out[o++] = static_cast<char>(n & 0xFF);
  }
  if (padding > 0) {
    const std::size_t i = full;
    const int a = base64_value(text[i]), b = base64_value(text[i + 1]);
    const int c = padding == 1 ? base64_value(text[i + 2]) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const auto n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    out[o++] = static_cast<char>(n >> 16);
    if (padding == 1) out[o++] = static_cast<char>((n >> 8) & 0xFF);
  }
  return out;
}

// Undoes percent_encode, or form_urlencode when `plus` is PlusSign::space. Output is not scanned
// again, so "%2B" gives a plus sign in either mode.
std::optional<std::string> percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be present before they are read: "%4" at the end is refused.
      if (text.size() - i < 3) return std::nullopt;
      const auto high = hex_digit_value(text[i + 1]);
      const auto low = hex_digit_value(text[i + 2]);
      if (!high || !low) return std::nullopt;
      out.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else if (c == '+' && plus == PlusSign::space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps only the unreserved characters of URIs; a space becomes %20 and each byte of a multibyte
// character is escaped separately.
std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      append_hex_byte(out, c, HexCase::upper);
    }
  }
  return out;
}

// Differs from percent_encode in three characters: a space becomes '+', '*' stays plain and '~'
// becomes %7E.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      append_hex_byte(out, c, HexCase::upper);
    }
  }
  return out;
}

}  // namespace taviscor::common
