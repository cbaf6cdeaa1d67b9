// delivery_server: the stand-in content-delivery endpoint for end-to-end runs.
//
//   delivery_server --root DIR [--tls-cert PEM --tls-key PEM]
//       Serves the files below DIR on 127.0.0.1 (an ephemeral port) and
//       prints "listening URL" on its first line.
//
//   delivery_server --release DIR --signing-key PEM --tls-cert PEM --tls-key PEM
//                   [--port N] [--tls-port N]
//       The development content-delivery server of a development release
//       (tools/dev_release): the release manifest on plain HTTP at
//       "/manifests/dev/latest" (port N, default ephemeral), signed with the
//       development signing key, its artefacts over HTTPS from DIR. Prints
//       "listening HTTP_URL HTTPS_URL" on its first line.
//
// Both run until standard input closes. In release mode a line
// "publish FILE" on standard input serves FILE (a manifest template like
// DIR/dev.cdn.manifest.json) as the release from then on, signed afresh;
// each command is answered by "ok" or "error TEXT".

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "stand_in_server.hpp"
#include "taviscor/delivery/manifest.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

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
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                    EVP_PKEY_free);
  if (!key) return std::unexpected("cannot read the signing key " + key_file);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return std::unexpected(std::string("signing failed"));
  }
  return to_hex(signature, length);
}

// The template with the server's artefact URL and the helper version put
// in, signed over the canonical bytes of its manifest.
std::expected<std::string, std::string> signed_release(const std::string& template_file, const std::string& base_url,
                                                       const std::string& key_file) {
  std::string text = read_text(template_file);
  if (text.empty()) return std::unexpected("cannot read " + template_file);
  replace_all(text, "{{base_url}}", base_url);
  replace_all(text, "{{helper_version}}", "0.1.6");
  Json envelope = Json::parse(text, nullptr, false);
  if (envelope.is_discarded() || !envelope.contains("manifest")) return std::unexpected("not a manifest envelope");
  auto manifest = taviscor::delivery::read_manifest_json(envelope["manifest"].dump());
  if (!manifest) return std::unexpected(manifest.error().diagnostic());
  auto signature = sign(key_file, taviscor::delivery::canonical_manifest_bytes(*manifest));
  if (!signature) return std::unexpected(signature.error());
  envelope["signature"] = {{"key_id", manifest->manifest_key_id}, {"algorithm", "ed25519"}, {"signature", *signature}};
  return envelope.dump(2);
}

std::uint16_t port_of(const std::string& text) {
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint16_t>(value);
}

int run_release(const std::string& release, const std::string& key_file, const std::string& cert,
                const std::string& key, std::uint16_t port, std::uint16_t tls_port) {
  taviscor::tools::StandInServer artefacts(
      {.tls_certificate_file = cert, .tls_key_file = key, .root = release, .port = tls_port});
  if (!artefacts.start()) {
    std::cerr << "delivery_server: " << artefacts.error() << "\n";
    return 1;
  }
  taviscor::tools::StandInServer manifests({.port = port});
  if (!manifests.start()) {
    std::cerr << "delivery_server: " << manifests.error() << "\n";
    return 1;
  }
  auto publish = [&](const std::string& template_file) -> std::expected<void, std::string> {
    auto body = signed_release(template_file, artefacts.base_url(), key_file);
    if (!body) return std::unexpected(body.error());
    manifests.serve("/manifests/dev/latest", std::move(*body));
    return {};
  };
  if (auto published = publish(release + "/dev.cdn.manifest.json"); !published) {
    std::cerr << "delivery_server: " << published.error() << "\n";
    return 1;
  }
  std::cout << "listening " << manifests.base_url() << " " << artefacts.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("publish ")) {
      auto published = publish(line.substr(8));
      std::cout << (published ? std::string("ok") : "error " + published.error()) << std::endl;
    } else if (line == "stop-manifests") {
      manifests.stop();
      std::cout << "ok" << std::endl;
    } else if (!line.empty()) {
      std::cout << "error unknown command" << std::endl;
    }
  }
  manifests.stop();
  artefacts.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  taviscor::tools::StandInOptions options;
  std::string release, signing_key;
  std::uint16_t port = 0, tls_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--root")
      options.root = argv[i + 1];
    else if (flag == "--tls-cert")
      options.tls_certificate_file = argv[i + 1];
    else if (flag == "--tls-key")
      options.tls_key_file = argv[i + 1];
    else if (flag == "--release")
      release = argv[i + 1];
    else if (flag == "--signing-key")
      signing_key = argv[i + 1];
    else if (flag == "--port")
      port = port_of(argv[i + 1]);
    else if (flag == "--tls-port")
      tls_port = port_of(argv[i + 1]);
  }
  if (!release.empty()) {
    if (signing_key.empty() || options.tls_certificate_file.empty() || options.tls_key_file.empty()) {
      std::cerr << "usage: delivery_server --release DIR --signing-key PEM --tls-cert PEM --tls-key PEM\n";
      return 2;
    }
    return run_release(release, signing_key, options.tls_certificate_file, options.tls_key_file, port, tls_port);
  }
  if (options.root.empty()) {
    std::cerr << "usage: delivery_server --root DIR [--tls-cert PEM --tls-key PEM]\n";
    return 2;
  }
  taviscor::tools::StandInServer server(options);
  if (!server.start()) {
    std::cerr << "delivery_server: " << server.error() << "\n";
    return 1;
  }
  std::cout << "listening " << server.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
