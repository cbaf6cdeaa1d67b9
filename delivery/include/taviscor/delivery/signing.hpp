#pragma once

// The signed manifest envelope and its verification keys.
//
// A manifest arrives as {"manifest": ..., "signature": {"key_id",
// "algorithm", "signature"}}; the signature is Ed25519 over the canonical
// manifest bytes (`canonical_manifest_bytes`), never over the received text.
// The key table maps key ids to Ed25519 public keys. The built-in table's
// values are a build setting (TAVISCOR_MANIFEST_KEY_* in CMake): the program
// carries no key of its own, and an id whose key the build left empty is
// refused as "embedded public key must be 32 bytes".

#include <string>
#include <string_view>
#include <vector>

#include "taviscor/delivery/error.hpp"
#include "taviscor/delivery/manifest.hpp"

namespace taviscor::delivery {

struct ManifestKey {
  std::string key_id;
  std::string public_key_hex;  // 64 lower-case hexadecimal digits
};
using ManifestKeyTable = std::vector<ManifestKey>;

// The build's table: "root-2026-01", "dev-local-2026-04", "prod-2026-04" and
// "dev-2026-04" (the development release's signing key, verified like the
// others and accepted in development mode only).
[[nodiscard]] const ManifestKeyTable& built_in_manifest_keys();

// Looks `key_id` up (exact comparison), decodes its key and `signature_hex`
// and verifies the signature over `message`. Failures are InvalidManifest
// with fixed texts ("unknown manifest key_id: ...", "signature must be 64
// bytes", ...).
[[nodiscard]] Result<void> verify_with_keys(const ManifestKeyTable& keys, std::string_view key_id,
                                            std::string_view signature_hex, std::string_view message);

// Reads and checks a signed envelope, in a fixed order: reading, blank
// members, key id against manifest_key_id, canonical bytes, the mode's key
// rule, the signature, then validation. In development mode a key id that
// begins "dev-local-" is accepted without a signature check; in strict mode
// only "prod-" keys are. The result has passed validation.
[[nodiscard]] Result<ReleaseManifest> read_signed_manifest(
    std::string_view text, bool development_mode, const ManifestKeyTable& keys = built_in_manifest_keys());

}  // namespace taviscor::delivery
