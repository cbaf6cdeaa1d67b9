#pragma once

// Standard base64 (the RFC 4648 alphabet with "=" padding). The decoder is
// strict: padding is required, no white space, and the unused bits of the
// last character must be zero, so each byte string has exactly one text.

#include <expected>
#include <string>
#include <string_view>

namespace taviscor::common {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes, or what is wrong with the text (never the text itself):
// "invalid base64: byte 4 is not in the alphabet".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace taviscor::common
