#include "taviscor/protocol/message_value.hpp"

#include <vector>

#include "taviscor/common/strict_json.hpp"

namespace taviscor::protocol {
namespace {

// Byte arrays and extension values (the reader keeps both as binary) have no
// place in the generic value. Depth is already bounded by the reader, so an
// explicit stack keeps this walk flat anyway.
bool holds_binary(const nlohmann::json& root) {
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_binary()) return true;
    if (value->is_structured()) {
      for (const auto& child : *value) pending.push_back(&child);
    }
  }
  return false;
}

}  // namespace

std::expected<nlohmann::json, std::string> decode_message_value(std::span<const std::uint8_t> payload) {
  common::StrictJsonOptions options;
  options.max_depth = kMessageMaxDepth;
  options.duplicate_keys = common::DuplicateKeys::keep_last;
  auto value = common::parse_strict_msgpack(payload, options);
  if (!value) return std::unexpected("MessagePack decode error: " + value.error().message);
  if (holds_binary(*value))
    return std::unexpected(
        std::string("MessagePack decode error: binary and extension values are not accepted"));
  return std::move(*value);
}

std::expected<nlohmann::json, std::string> decode_message_value(std::string_view payload) {
  return decode_message_value(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::string encode_message_value(const nlohmann::ordered_json& value) {
  std::string out;
  nlohmann::ordered_json::to_msgpack(value, out);
  return out;
}

}  // namespace taviscor::protocol
