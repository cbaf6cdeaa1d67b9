/*
 * Turns a manifest template into a signed release and serves it from two servers, one for
 * manifests and one for the files of the release directory. start() brings both up and then goes
 * through publish(), the same path a later release takes: read the template, fill in its
 * placeholders, sign it, and replace the answer at the manifest path. The artefact server's base
 * URL is written into what is signed, so that server has to be running before anything is
 * published.
 */
#include "release_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "taviscor/delivery/manifest.hpp"

namespace taviscor::tools {
namespace {

using Json = nlohmann::ordered_json;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again: "a" to "aa" turns "a-a" into "aa-aa" and ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af", and a 64-byte signature 128
// digits.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The signature (hex) over `message` with the Ed25519 key of a PEM file.
std::expected<std::string, std::string> sign(const std::string& key_file, std::string_view message) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key_file.c_str(), "r"), std::fclose);
  if (!file) return std::unexpected("cannot open the signing key " + key_file);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected("cannot read the signing key " + key_file);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL supports it only
  // through the one-shot EVP_DigestSign, not through update calls.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return std::unexpected(std::string("signing failed"));
  }
  return to_hex(signature, length);
}

// A file that cannot be opened gives an empty string, the same as an empty file; callers take
// empty to mean absent.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::expected<std::string, std::string> sign_release_template(const std::string& template_text,
                                                              const std::string& base_url,
                                                              const std::string& key_file) {
  std::string text = template_text;
  // Placeholders are filled before parsing, so the signature covers the final URLs and version.
  replace_all(text, "{{base_url}}", base_url);
  replace_all(text, "{{helper_version}}", "0.1.6");
  Json envelope = Json::parse(text, nullptr, false);
  if (envelope.is_discarded() || !envelope.contains("manifest"))
    return std::unexpected(std::string("not a manifest envelope"));
  auto manifest = delivery::read_manifest_json(envelope["manifest"].dump());
  if (!manifest) return std::unexpected(manifest.error().diagnostic());
  // The signature is over the canonical bytes of the parsed manifest, not over the envelope's
  // text, so the indentation of the returned JSON does not affect it.
  auto signature = sign(key_file, delivery::canonical_manifest_bytes(*manifest));
  if (!signature) return std::unexpected(signature.error());
  envelope["signature"] = {
      {"key_id", manifest->manifest_key_id}, {"algorithm", "ed25519"}, {"signature", *signature}};
  return envelope.dump(2);
}

// The servers are set up from options_, not from the moved-from parameter, so options_ must stay
// declared ahead of both in the class.
ReleaseServer::ReleaseServer(ReleaseServerOptions options)
    : options_(std::move(options)),
      artefacts_({.tls_certificate_file = options_.tls_certificate_file,
                  .tls_key_file = options_.tls_key_file,
                  .root = options_.release_dir,
                  .port = options_.tls_port}),
      manifests_({.port = options_.port}) {}

std::expected<void, std::string> ReleaseServer::start() {
  if (!artefacts_.start()) return std::unexpected("artefacts: " + artefacts_.error());
  if (!manifests_.start()) return std::unexpected("manifests: " + manifests_.error());
  if (auto published = publish(options_.release_dir / "dev.cdn.manifest.json"); !published) return published;
  // The self-updater's endpoint offers the release's package, when it has one.
  const std::string update = read_text(options_.release_dir / "dev.updater.json");
  if (update.empty()) {
    // Without an updater file the endpoint still answers, with 204 and no body.
    manifests_.serve("/updater/dev/latest", "", 204);
  } else {
    std::string answer = update;
    replace_all(answer, "{{base_url}}", artefacts_.base_url());
    manifests_.serve("/updater/dev/latest", std::move(answer));
  }
  return {};
}

void ReleaseServer::stop() {
  manifests_.stop();
  artefacts_.stop();
}

std::expected<void, std::string> ReleaseServer::publish(const std::filesystem::path& template_file) {
  const std::string text = read_text(template_file);
  if (text.empty()) return std::unexpected("cannot read " + template_file.string());
  // Any failure up to here returns before serve(), so the release published earlier stays in
  // place.
  auto body = sign_release_template(text, artefacts_.base_url(), options_.signing_key);
  if (!body) return std::unexpected(body.error());
  manifests_.serve("/manifests/dev/latest", std::move(*body));
  return {};
}

// Replaces the answer at the path publish() uses, so a later publish() brings a manifest back.
void ReleaseServer::withdraw() { manifests_.serve("/manifests/dev/latest", "not found", 404); }

}  // namespace taviscor::tools
