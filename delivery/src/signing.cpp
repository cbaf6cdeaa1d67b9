/*
 * Turns the text of a signed release manifest into a ReleaseManifest, or into the first error met
 * on the way. The text is parsed, its envelope read and its signature fields checked; then the
 * canonical bytes of the manifest and the signature go to an Ed25519 check against a table of
 * public keys looked up by key_id. The development_mode flag and the prefix of the key_id decide
 * which keys are accepted and whether that check runs. The content rules of validate_manifest come
 * last.
 */
#include "taviscor/delivery/signing.hpp"

#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "manifest/document.hpp"
#include "manifest/reader.hpp"
#include "taviscor/common/encoding.hpp"
#include "taviscor/common/text.hpp"

#ifndef TAVISCOR_MANIFEST_KEY_ROOT
#define TAVISCOR_MANIFEST_KEY_ROOT ""
#endif
#ifndef TAVISCOR_MANIFEST_KEY_DEV_LOCAL
#define TAVISCOR_MANIFEST_KEY_DEV_LOCAL ""
#endif
#ifndef TAVISCOR_MANIFEST_KEY_PROD
#define TAVISCOR_MANIFEST_KEY_PROD ""
#endif
#ifndef TAVISCOR_MANIFEST_KEY_DEV
#define TAVISCOR_MANIFEST_KEY_DEV ""
#endif

namespace taviscor::delivery {

namespace {

DeliveryError invalid(std::string text) { return DeliveryError::invalid_manifest(std::move(text)); }

// Upper- and lower-case digits; the error names what is wrong.
std::expected<std::string, std::string> decode_hex(std::string_view text) {
  auto bytes = common::hex_decode(text);
  if (bytes) return std::move(*bytes);
  // The error is an offset. One equal to the length means a digit without a partner, so past this
  // test text[at] is in range: offset 3 is an odd count for "abc" but the character g for "ab0g".
  const std::size_t at = bytes.error();
  if (at == text.size()) return std::unexpected(std::string("odd number of digits"));
  const auto c = static_cast<unsigned char>(text[at]);
  const std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c))
                                                  : "\\x" + common::hex_encode(text.substr(at, 1));
  return std::unexpected("invalid character '" + shown + "' at position " + std::to_string(at));
}

std::string openssl_error() {
  // Takes the oldest entry of this thread's error queue; the rest are dropped below, so a later
  // failure can't report a leftover. A mismatching signature may leave the queue empty, hence the
  // fixed text.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "verification failed";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

}  // namespace

const ManifestKeyTable& built_in_manifest_keys() {
  // Built once, on first use, and kept until exit, so callers may hold on to the reference.
  static const ManifestKeyTable table{
      {"root-2026-01", TAVISCOR_MANIFEST_KEY_ROOT},
      {"dev-local-2026-04", TAVISCOR_MANIFEST_KEY_DEV_LOCAL},
      {"prod-2026-04", TAVISCOR_MANIFEST_KEY_PROD},
      {"dev-2026-04", TAVISCOR_MANIFEST_KEY_DEV},
  };
  return table;
}

Result<void> verify_with_keys(const ManifestKeyTable& keys, std::string_view key_id,
                              std::string_view signature_hex, std::string_view message) {
  const ManifestKey* key = nullptr;
  for (const auto& entry : keys) {
    if (entry.key_id == key_id) {
      key = &entry;
      break;
    }
  }
  if (key == nullptr) return std::unexpected(invalid("unknown manifest key_id: " + std::string(key_id)));
  auto public_key = decode_hex(key->public_key_hex);
  if (!public_key)
    return std::unexpected(invalid("embedded public key is not valid hex: " + public_key.error()));
  // An Ed25519 public key is 32 raw bytes, so the table has to hold 64 hex digits.
  if (public_key->size() != 32) return std::unexpected(invalid("embedded public key must be 32 bytes"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key->data()),
                                  public_key->size()),
      &EVP_PKEY_free);
  if (!pkey) return std::unexpected(invalid("embedded public key is invalid: " + openssl_error()));

  auto signature = decode_hex(signature_hex);
  if (!signature) return std::unexpected(invalid("signature is not valid hex: " + signature.error()));
  if (signature->size() != 64) return std::unexpected(invalid("signature must be 64 bytes"));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must be null.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::unexpected(invalid("embedded public key is invalid: " + openssl_error()));
  }
  // 1 is a match, 0 a mismatch and a negative value an error, so the result is compared with 1; a
  // plain truth test would let the negative ones through.
  const int verified = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (verified != 1) return std::unexpected(invalid("signature verification failed: " + openssl_error()));
  return {};
}

Result<ReleaseManifest> read_signed_manifest(std::string_view text, bool development_mode,
                                             const ManifestKeyTable& keys) {
  auto document = manifest_doc::parse_json_document(text);
  if (!document) return std::unexpected(DeliveryError::json(std::move(document).error()));
  auto envelope = manifest_doc::read_signed_envelope(*document);
  if (!envelope) return std::unexpected(DeliveryError::json(std::move(envelope).error()));

  if (common::is_blank(envelope->key_id)) {
    return std::unexpected(invalid("manifest signature key_id must not be empty"));
  }
  if (common::is_blank(envelope->algorithm)) {
    return std::unexpected(invalid("manifest signature algorithm must not be empty"));
  }
  if (common::is_blank(envelope->signature))
    return std::unexpected(invalid("manifest signature must not be empty"));
  // The envelope names the key beside the manifest and the manifest names it again inside; both
  // must agree before key_id picks a key.
  if (envelope->key_id != envelope->manifest.manifest_key_id) {
    return std::unexpected(invalid("manifest signature key_id must match manifest_key_id"));
  }
  // The bytes are rebuilt from the parsed manifest, not cut out of text, so a signer has to sign
  // this same canonical form.
  const std::string canonical = canonical_manifest_bytes(envelope->manifest);

  const std::string& key_id = envelope->key_id;
  const bool development_key = key_id.starts_with("dev-local-");
  if (!(development_mode && development_key)) {
    // Outside development mode a key_id without the prod- prefix is refused before the table is
    // searched, even if the table has it. In development mode a dev-local- id goes straight on to
    // validate_manifest, and other ids are verified.
    if (!development_mode && !key_id.starts_with("prod-")) {
      return std::unexpected(invalid(
          "key_id '" + key_id + "' is not a production key; only prod-* keys are accepted in strict mode"));
    }
    if (auto verified = verify_with_keys(keys, key_id, envelope->signature, canonical); !verified) {
      return std::unexpected(std::move(verified).error());
    }
  }
  if (auto valid = validate_manifest(envelope->manifest); !valid)
    return std::unexpected(std::move(valid).error());
  return std::move(envelope->manifest);
}

}  // namespace taviscor::delivery
