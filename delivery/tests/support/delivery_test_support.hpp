#pragma once

// Shared helpers of the delivery tests: Ed25519 test keys, signed envelopes,
// a small valid manifest, temporary folders and the fixture generator.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/delivery/signing.hpp"
#include "taviscor/testing/temp_dir.hpp"

namespace taviscor::delivery::testing {

using Json = nlohmann::ordered_json;

// A fresh Ed25519 key pair, made for one test run.
struct TestKey {
  std::string private_raw;  // 32 bytes
  std::string public_hex;   // 64 hex digits

  static TestKey generate();
  [[nodiscard]] std::string sign_hex(std::string_view message) const;
};

// One key pair for the whole test program, made on first use.
[[nodiscard]] const TestKey& key();

// A valid manifest: one config component (order 200), one model directory
// component (270) and two actions (10, 300).
[[nodiscard]] Json base_manifest(const std::string& key_id);

// The canonical bytes of a manifest given as JSON, read by the engine's reader.
[[nodiscard]] std::string canonical_of(const Json& manifest);

// {"manifest": manifest, "signature": {key_id, "ed25519", signature over the
// canonical bytes}}; the key id is the manifest's own.
[[nodiscard]] std::string signed_envelope(const Json& manifest, const TestKey& key);
[[nodiscard]] Json signed_envelope_json(const Json& manifest, const TestKey& key);

// A key table naming `key` under each of the given ids.
[[nodiscard]] ManifestKeyTable table_with(const TestKey& key, std::initializer_list<std::string> ids);

// A temporary folder removed at destruction: the shared test support's.
using TempDir = ::taviscor::testing::TempDir;

void write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Runs tests/fixtures/make_delivery_fixtures.py with `arguments`; true on success.
[[nodiscard]] bool run_fixture_generator(const std::string& arguments);

}  // namespace taviscor::delivery::testing

namespace taviscor::delivery::testing {

// Runs the fixture generator and gives its standard output without the final line feed.
[[nodiscard]] std::string fixture_generator_output(const std::string& arguments);

// Runs a shell command (mkfifo, chmod); true on success.
[[nodiscard]] bool shell(const std::string& command);

}  // namespace taviscor::delivery::testing
