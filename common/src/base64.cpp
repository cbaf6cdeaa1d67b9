/*
 * Converts bytes to padded base64 and back. Both directions rest on one alphabet: the encoder
 * indexes it directly, the decoder uses a reverse table built from it at compile time. Decoding
 * either yields all the bytes or an error text naming the first check that failed, so each byte
 * string has exactly one accepted spelling.
 */
#include "taviscor/common/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace taviscor::common {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  // -1 marks bytes outside the alphabet, "=" included, so the decoder refuses misplaced padding
  // without a separate check.
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kValues = make_values();

std::unexpected<std::string> invalid(std::string what) { return std::unexpected("invalid base64: " + std::move(what)); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return invalid(fmt::format("length {} is not a multiple of 4", text.size()));
  std::size_t padding = 0;
  // Counts two "=" at most; in "A===" the first one stays among the data and is refused there.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return invalid(fmt::format("byte {} is not in the alphabet", i));
    // Old bits may shift out at the top: only the lowest `held` bits are still unread.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // "TQ==" leaves 4 zero bits after "M"; "TR==" would give the same byte but leaves 0001, so it is
  // refused.
  if ((bits & ((1u << held) - 1)) != 0) return invalid("the last character has non-zero unused bits");
  return out;
}

}  // namespace taviscor::common
