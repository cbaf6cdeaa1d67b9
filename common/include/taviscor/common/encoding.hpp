#pragma once

// The byte-to-text encodings every module shares: hex, strict base64 and
// percent encoding. Pure functions; decoders refuse anything malformed rather
// than guess.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taviscor::common {

enum class HexCase { lower, upper };

// Two hex digits per byte, the high half first.
[[nodiscard]] std::string hex_encode(std::span<const unsigned char> bytes, HexCase letters = HexCase::lower);
[[nodiscard]] std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::lower);
void append_hex_byte(std::string& out, unsigned char byte, HexCase letters = HexCase::lower);

// The value of one hex digit of either case, or nothing.
[[nodiscard]] std::optional<unsigned> hex_digit_value(char c);

// The bytes of a hex text (digits of either case), or the offset of the first
// character that is not a digit (the text's length when it has an odd number
// of digits).
[[nodiscard]] std::expected<std::string, std::size_t> hex_decode(std::string_view text);

// Standard base64 (RFC 4648 alphabet "+/"), strictly: the length a multiple
// of four, "=" padding required and only at the end, no white space.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);
// The same form, padded with "=".
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// How "+" reads in a percent-encoded text: itself (paths) or a space (query
// strings and forms).
enum class PlusSign { literal, space };

// Decodes %XX escapes (either case); nothing when a "%" is not followed by two
// hex digits. The result is bytes: it may hold NUL or text that is not UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text,
                                                        PlusSign plus = PlusSign::literal);

// RFC 3986 percent encoding for a query value or path piece: letters, digits
// and "-._~" as they are, every other byte as %XX with upper-case digits.
[[nodiscard]] std::string percent_encode(std::string_view bytes);

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are,
// a space as "+", every other byte as %XX with upper-case digits.
[[nodiscard]] std::string form_urlencode(std::string_view text);

}  // namespace taviscor::common
