#pragma once

// Audit requests as the stand-in sidecar sends them, built from a JSON
// description, and the replies it reads back.
//
// A description is an array of entries (or {"requests": [...]}); each entry
// is one of:
//   a request:  {"req_id": "r1", "stage": "request",
//                "metadata": {"source_application": "Chat", "destination_host": "api.example.com", "flow_id":
//                "f1"}, "document": {"request_message": "...", "audit_type": "request"}}
//               "req_id", "stage" and "metadata" are sent as given (any JSON
//               value, so wrong types can be sent too) and left out when
//               absent; the content is one of "document" (any JSON, written
//               as compact JSON and sealed), "text" (sealed as it is) or
//               "content" (sent as given: bad base64, a wrong tag, a number);
//   a payload:  {"payload_hex": "c1"}: one frame around these bytes;
//   raw bytes:  {"raw_hex": "01000001"}: written as they are.
// Every entry may say "then": "close" (end the connection after sending,
// without waiting) instead of the default "reply" (wait for a reply or for
// the server to close the connection).
//
//   auto entries = sidecar::read_audit_description(text, key, next_nonce);
//   auto reply = sidecar::read_audit_reply(payload, key);

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/protocol/payload_envelope.hpp"

namespace taviscor::sidecar {

using ordered_json = nlohmann::ordered_json;
// Gives the nonce of each sealed content: fresh random bytes, or fixed ones
// in tests.
using NonceSource = std::function<std::expected<protocol::EnvelopeNonce, std::string>()>;

struct AuditEntry {
  enum class Kind : std::uint8_t { request, payload, raw };
  Kind kind = Kind::request;
  std::string bytes;         // request and payload: the frame's payload; raw: the bytes to write
  bool close_after = false;  // "then": "close"
  std::string label;         // for the printed result: the req_id text when it has one
};

// The request map of one entry, keys in the order "req_id", "stage",
// "metadata", "content".
[[nodiscard]] std::expected<ordered_json, std::string> build_request_value(
    const ordered_json& entry, const std::optional<protocol::PayloadKey>& key, const NonceSource& next_nonce);

// Every entry of a description, ready to send; an error names the entry.
[[nodiscard]] std::expected<std::vector<AuditEntry>, std::string> read_audit_description(
    std::string_view text, const std::optional<protocol::PayloadKey>& key, const NonceSource& next_nonce);

struct AuditReply {
  ordered_json fields;                         // the reply map, keys in wire order
  std::optional<std::string> translated_text;  // "translated_content" opened under the key
};

// A reply payload: a MessagePack map (read strictly) whose
// "translated_content", when it is a text, is opened as an envelope.
[[nodiscard]] std::expected<AuditReply, std::string> read_audit_reply(
    std::string_view payload, const std::optional<protocol::PayloadKey>& key);

}  // namespace taviscor::sidecar
