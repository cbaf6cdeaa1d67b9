#pragma once

// Reads the manifest's records from a document tree by one set of rules:
// exact keys, unknown members skipped, a repeated field or a mistyped value
// refusing the whole document, required fields checked in declaration order,
// and records also readable positionally as arrays. Messages name the field,
// the record ("struct ComponentSpec") and where it stood.

#include <expected>
#include <string>

#include "manifest/document.hpp"
#include "taviscor/delivery/manifest.hpp"

namespace taviscor::delivery::manifest_doc {

[[nodiscard]] std::expected<ReleaseManifest, std::string> read_release_manifest(const Value& value,
                                                                                Syntax syntax);

struct SignedEnvelope {
  ReleaseManifest manifest;
  std::string key_id;
  std::string algorithm;
  std::string signature;
};

// The JSON envelope {"manifest", "signature": {"key_id", "algorithm", "signature"}}.
[[nodiscard]] std::expected<SignedEnvelope, std::string> read_signed_envelope(const Value& value);

}  // namespace taviscor::delivery::manifest_doc
