#include "taviscor/sidecar/audit_exchange.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "taviscor/common/encoding.hpp"
#include "taviscor/protocol/message_value.hpp"

namespace taviscor::sidecar {
namespace {

constexpr std::array<std::string_view, 9> kEntryKeys = {
    "req_id", "stage", "metadata", "document", "text", "content", "payload_hex", "raw_hex", "then"};

std::expected<std::string, std::string> seal(std::string_view plain,
                                             const std::optional<protocol::PayloadKey>& key,
                                             const NonceSource& next_nonce) {
  protocol::EnvelopeNonce nonce{};
  if (key) {
    auto fresh = next_nonce();
    if (!fresh) return std::unexpected(fresh.error());
    nonce = *fresh;
  }
  return protocol::seal_envelope(plain, key, nonce);
}

std::expected<std::string, std::string> hex_field(const ordered_json& entry, std::string_view name) {
  const auto& value = entry.at(std::string(name));
  if (!value.is_string()) return std::unexpected(std::string(name) + " must be a text of hex digits");
  auto bytes = common::hex_decode(value.get<std::string>());
  if (!bytes)
    return std::unexpected(std::string(name) + " is not hex at offset " + std::to_string(bytes.error()));
  return std::move(*bytes);
}

std::expected<AuditEntry, std::string> read_entry(const ordered_json& entry,
                                                  const std::optional<protocol::PayloadKey>& key,
                                                  const NonceSource& next_nonce) {
  if (!entry.is_object()) return std::unexpected(std::string("an entry must be an object"));
  for (const auto& [name, value] : entry.items()) {
    if (std::find(kEntryKeys.begin(), kEntryKeys.end(), name) == kEntryKeys.end()) {
      return std::unexpected("unknown key \"" + name + "\"");
    }
  }
  AuditEntry out;
  if (auto then = entry.find("then"); then != entry.end()) {
    if (*then == "close") {
      out.close_after = true;
    } else if (*then != "reply") {
      return std::unexpected(std::string("\"then\" is \"reply\" or \"close\""));
    }
  }
  const bool payload = entry.contains("payload_hex");
  const bool raw = entry.contains("raw_hex");
  if (payload || raw) {
    if (payload && raw) return std::unexpected(std::string("an entry has either payload_hex or raw_hex"));
    if (entry.size() != 1u + (entry.contains("then") ? 1u : 0u)) {
      return std::unexpected(std::string("payload_hex and raw_hex stand alone (with \"then\" at most)"));
    }
    auto bytes = hex_field(entry, payload ? "payload_hex" : "raw_hex");
    if (!bytes) return std::unexpected(bytes.error());
    out.kind = payload ? AuditEntry::Kind::payload : AuditEntry::Kind::raw;
    out.bytes = std::move(*bytes);
    return out;
  }
  auto request = build_request_value(entry, key, next_nonce);
  if (!request) return std::unexpected(request.error());
  if (auto id = request->find("req_id"); id != request->end() && id->is_string())
    out.label = id->get<std::string>();
  out.bytes = protocol::encode_message_value(*request);
  return out;
}

}  // namespace

std::expected<ordered_json, std::string> build_request_value(const ordered_json& entry,
                                                             const std::optional<protocol::PayloadKey>& key,
                                                             const NonceSource& next_nonce) {
  if (!entry.is_object()) return std::unexpected(std::string("a request must be an object"));
  const int contents =
      int(entry.contains("document")) + int(entry.contains("text")) + int(entry.contains("content"));
  if (contents > 1)
    return std::unexpected(std::string("a request has one of \"document\", \"text\" and \"content\""));
  ordered_json request = ordered_json::object();
  for (const char* name : {"req_id", "stage", "metadata"}) {
    if (auto value = entry.find(name); value != entry.end()) request[name] = *value;
  }
  if (auto document = entry.find("document"); document != entry.end()) {
    auto sealed = seal(document->dump(), key, next_nonce);
    if (!sealed) return std::unexpected(sealed.error());
    request["content"] = std::move(*sealed);
  } else if (auto text = entry.find("text"); text != entry.end()) {
    if (!text->is_string()) return std::unexpected(std::string("\"text\" must be a text"));
    auto sealed = seal(text->get<std::string>(), key, next_nonce);
    if (!sealed) return std::unexpected(sealed.error());
    request["content"] = std::move(*sealed);
  } else if (auto content = entry.find("content"); content != entry.end()) {
    request["content"] = *content;
  }
  return request;
}

std::expected<std::vector<AuditEntry>, std::string> read_audit_description(
    std::string_view text, const std::optional<protocol::PayloadKey>& key, const NonceSource& next_nonce) {
  ordered_json description = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (description.is_discarded()) return std::unexpected(std::string("the description is not JSON"));
  if (description.is_object() && description.size() == 1 && description.contains("requests")) {
    description = description["requests"];
  }
  if (!description.is_array()) {
    return std::unexpected(std::string("the description is an array of entries or {\"requests\": [...]}"));
  }
  std::vector<AuditEntry> entries;
  for (std::size_t i = 0; i < description.size(); ++i) {
    auto entry = read_entry(description[i], key, next_nonce);
    if (!entry) return std::unexpected("entry " + std::to_string(i) + ": " + entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<AuditReply, std::string> read_audit_reply(std::string_view payload,
                                                        const std::optional<protocol::PayloadKey>& key) {
  // The strict reader checks the bytes; the ordered reading keeps the keys
  // in the order they came.
  if (auto strict = protocol::decode_message_value(payload); !strict) return std::unexpected(strict.error());
  ordered_json fields = ordered_json::from_msgpack(payload, /*strict=*/true, /*allow_exceptions=*/false);
  if (fields.is_discarded() || !fields.is_object())
    return std::unexpected(std::string("the reply is not a map"));
  AuditReply reply{.fields = std::move(fields), .translated_text = std::nullopt};
  if (auto translated = reply.fields.find("translated_content");
      translated != reply.fields.end() && translated->is_string()) {
    auto opened = protocol::open_envelope(translated->get<std::string>(), key);
    if (!opened) return std::unexpected("translated_content: " + opened.error());
    reply.translated_text = std::move(*opened);
  }
  return reply;
}

}  // namespace taviscor::sidecar
