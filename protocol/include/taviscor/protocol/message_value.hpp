#pragma once

// The generic value a local socket payload decodes into: maps with text
// keys, arrays, texts, integers, floating-point numbers, booleans and nil.
// Read through the project's strict reader, nested at most 1024 levels; a
// byte array or extension value, a key that is not text, text that is not
// UTF-8 or trailing bytes are decoding errors. A key repeated in one map
// keeps its last value, as the peers' own readers do.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taviscor::protocol {

inline constexpr std::size_t kMessageMaxDepth = 1024;

// The decoded value, or a message that names what failed (never the
// payload's content): "MessagePack decode error: malformed document at byte 3".
[[nodiscard]] std::expected<nlohmann::json, std::string> decode_message_value(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<nlohmann::json, std::string> decode_message_value(std::string_view payload);

// MessagePack of `value`, each item in its shortest form, map entries in
// the value's own order.
[[nodiscard]] std::string encode_message_value(const nlohmann::ordered_json& value);

}  // namespace taviscor::protocol
