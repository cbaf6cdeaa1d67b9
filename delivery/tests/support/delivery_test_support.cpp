/*
 * Supplies the delivery tests with manifests, signatures, key tables, file helpers and ways to run
 * external commands. A signed envelope starts as the JSON of base_manifest, which canonical_of
 * turns into canonical bytes; TestKey signs these, and the hex signature is stored beside the
 * manifest. Signing and key table must use the same TestKey for verification to succeed, which
 * key() makes easy by returning one pair for the whole process.
 */
#include "support/delivery_test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "taviscor/common/encoding.hpp"
#include "taviscor/testing/system.hpp"

#include "manifest/document.hpp"
#include "manifest/reader.hpp"

namespace taviscor::delivery::testing {

// For Ed25519 the random 32-byte seed is itself the raw private key, and OpenSSL derives the
// public key from it.
TestKey TestKey::generate() {
  TestKey key;
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) throw std::runtime_error("no random bytes");
  // The length is passed explicitly because the seed may contain zero bytes.
  key.private_raw.assign(reinterpret_cast<char*>(seed), sizeof seed);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), &EVP_PKEY_free);
  unsigned char public_key[32];
  std::size_t length = sizeof public_key;
  // length goes in as the buffer size and comes back as the number of bytes written.
  EVP_PKEY_get_raw_public_key(pkey.get(), public_key, &length);
  key.public_hex = common::hex_encode(std::string_view(reinterpret_cast<char*>(public_key), length));
  return key;
}

// The pair is made on the first call and kept until the process ends. Another run gets another
// pair, so signatures cannot be written into tests as constants.
const TestKey& key() {
  static const TestKey k = TestKey::generate();
  return k;
}

std::string TestKey::sign_hex(std::string_view message) const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(private_raw.data()),
                                   private_raw.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // The digest argument is null because Ed25519 does its own hashing; it also needs the message in
  // a single EVP_DigestSign call, not in pieces.
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get());
  EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  // 64 signature bytes become 128 hex digits.
  return common::hex_encode(std::string_view(reinterpret_cast<char*>(signature), length));
}

// key_id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
// Tests address the components by index: 0 is the config pack, 1 the model pack.
Json base_manifest(const std::string& key_id) {
  return Json::parse(R"({
    "manifest_version": 1,
    "release_id": "rel-1",
    "channel": "dev",
    "created_at": "2026-05-12T20:23:23Z",
    "manifest_key_id": ")" +
                     key_id + R"(",
    "release": {"min_supported_app_version": "0.1.0"},
    "components": [
      {"id": "config-pack.pipeline", "kind": "config", "version": "1.0.0", "required": true,
       "install_mode": "atomic_file_replace", "apply_order": 200, "logical_path": "pipeline_config_path",
       "source": {"url": "https://cdn.example/pipeline.toml", "size": 10},
       "integrity": {"sha256": "0000000000000000000000000000000000000000000000000000000000000000"}},
      {"id": "model-pack.pi", "kind": "model", "version": "1.0.0", "required": true,
       "install_mode": "atomic_dir_swap", "apply_order": 270, "logical_path": "model_pi_path",
       "source": {"url": "https://cdn.example/pi/", "size": 20, "layout": "directory",
                  "entries": ["config.json", "model.onnx"]},
       "integrity": {"sha256": "1111111111111111111111111111111111111111111111111111111111111111"}}
    ],
    "actions": [
      {"id": "ensure-app-log-dir", "apply_order": 10, "required": true, "kind": "ensure_app_log_dir"},
      {"id": "activate-paths", "apply_order": 300, "required": true, "kind": "activate_paths"}
    ]
  })");
}

// Goes through the manifest reader, so the manifest must have a readable shape; otherwise this
// throws and the test fails before anything is signed.
std::string canonical_of(const Json& manifest) {
  auto document = manifest_doc::parse_json_document(manifest.dump());
  if (!document) throw std::runtime_error(document.error());
  auto read = manifest_doc::read_release_manifest(*document, manifest_doc::Syntax::json);
  if (!read) throw std::runtime_error(read.error());
  return canonical_manifest_bytes(*read);
}

// The manifest must contain manifest_key_id, which is copied into the signature so that the two
// ids agree. Edits made to the returned JSON are not covered by the signature.
Json signed_envelope_json(const Json& manifest, const TestKey& key) {
  Json envelope;
  envelope["manifest"] = manifest;
  envelope["signature"] = {{"key_id", manifest["manifest_key_id"]},
                           {"algorithm", "ed25519"},
                           {"signature", key.sign_hex(canonical_of(manifest))}};
  return envelope;
}

std::string signed_envelope(const Json& manifest, const TestKey& key) {
  return signed_envelope_json(manifest, key).dump();
}

// Lists the one public key under every given id, so a test can vary the id without needing a
// second key.
ManifestKeyTable table_with(const TestKey& key, std::initializer_list<std::string> ids) {
  ManifestKeyTable table;
  for (const auto& id : ids) table.push_back({id, key.public_hex});
  return table;
}

// Creates missing parent folders and replaces old content. Binary mode keeps the bytes as given,
// which the exact comparisons rely on.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The shell splits the arguments, so one string can hold the subcommand and its output path. True
// means the script exited with 0.
bool run_fixture_generator(const std::string& arguments) {
  const std::string command = std::string(TAVISCOR_PYTHON) + " " + TAVISCOR_SOURCE_DIR +
                              "/delivery/tests/fixtures/make_delivery_fixtures.py " + arguments;
  return std::system(command.c_str()) == 0;
}

}  // namespace taviscor::delivery::testing

namespace taviscor::delivery::testing {

std::string fixture_generator_output(const std::string& arguments) {
  const std::string command = std::string(TAVISCOR_PYTHON) + " " + TAVISCOR_SOURCE_DIR +
                              "/delivery/tests/fixtures/make_delivery_fixtures.py " + arguments;
  std::string out;
  // Without a result from run_shell the output stays empty. Newlines at the end are then dropped,
  // so callers can compare the text directly.
  if (auto run = ::taviscor::testing::run_shell(command)) out = std::move(run->out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace taviscor::delivery::testing
