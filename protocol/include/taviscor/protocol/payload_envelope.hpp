#pragma once

// The payload envelope of the audit socket, in both directions: standard
// base64 of a 12-byte nonce, the AES-256-GCM ciphertext and the 16-byte tag
// (no associated data), under a key that is the SHA-256 of a fixed label
// followed by the rendezvous secret. Without a secret the envelope is the
// base64 of the plain bytes (development only; see the audit handling).
//
//   auto key = protocol::derive_payload_key(secret);        // none for ""
//   auto plain = protocol::open_envelope(content, key);     // or an error text
//   auto sealed = protocol::seal_envelope(text, key, nonce);

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taviscor::protocol {

// The label the proxy sidecar hashes in front of the secret: 21 ASCII
// characters ending in a colon.
inline constexpr std::string_view kPayloadKeyLabel = "taviscor-audit-key-1:";
static_assert(kPayloadKeyLabel.size() == 21);

inline constexpr std::size_t kEnvelopeNonceBytes = 12;
inline constexpr std::size_t kEnvelopeTagBytes = 16;

using PayloadKey = std::array<unsigned char, 32>;
using EnvelopeNonce = std::array<unsigned char, kEnvelopeNonceBytes>;

// SHA-256(label || secret); none for the empty secret.
[[nodiscard]] std::optional<PayloadKey> derive_payload_key(std::string_view secret);

// The plain bytes of `content`. With a key: base64, at least 28 bytes,
// then the tag checked in constant time before any plain text is given.
// The error says which of these failed, never the content.
[[nodiscard]] std::expected<std::string, std::string> open_envelope(std::string_view content,
                                                                    const std::optional<PayloadKey>& key);

// The envelope of `plain`: encrypted under `key` with `nonce` (which must be
// fresh random bytes for every message), or plain base64 without a key.
[[nodiscard]] std::expected<std::string, std::string> seal_envelope(std::string_view plain,
                                                                    const std::optional<PayloadKey>& key,
                                                                    const EnvelopeNonce& nonce);

}  // namespace taviscor::protocol
