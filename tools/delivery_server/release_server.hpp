#pragma once

// The development content-delivery server of a development release
// (tools/dev_release): the release manifest on plain HTTP at
// "/manifests/dev/latest", signed with the development signing key, the
// self-updater's endpoint "/updater/dev/latest" offering the release's
// application package (204 when it has none), and the release's artefacts
// over HTTPS. The program `delivery_server --release`
// runs one; tests run one in their own process.
//
//   ReleaseServer server({.release_dir = dir, .signing_key = pem, .tls_certificate_file = cert, .tls_key_file
//   = key}); if (auto started = server.start(); !started) ...; server.manifest_base_url();   //
//   "http://127.0.0.1:PORT", the CdnDev base

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "stand_in_server.hpp"

namespace taviscor::tools {

struct ReleaseServerOptions {
  std::filesystem::path release_dir;
  std::string signing_key;  // Ed25519 private key, PEM file
  std::string tls_certificate_file;
  std::string tls_key_file;
  std::uint16_t port = 0;      // the manifest's; 0: ephemeral
  std::uint16_t tls_port = 0;  // the artefacts'
};

// The template's manifest with "{{base_url}}" and "{{helper_version}}" put
// in, as a signed envelope.
[[nodiscard]] std::expected<std::string, std::string> sign_release_template(const std::string& template_text,
                                                                            const std::string& base_url,
                                                                            const std::string& key_file);

class ReleaseServer {
 public:
  explicit ReleaseServer(ReleaseServerOptions options);
  // Starts both listeners and publishes the release's dev.cdn.manifest.json.
  [[nodiscard]] std::expected<void, std::string> start();
  void stop();
  // Serves the template in `template_file` as the release from now on.
  [[nodiscard]] std::expected<void, std::string> publish(const std::filesystem::path& template_file);
  // The manifest stops being served (404), the artefacts stay.
  void withdraw();
  [[nodiscard]] std::string manifest_base_url() const { return manifests_.base_url(); }
  [[nodiscard]] std::string artefact_base_url() const { return artefacts_.base_url(); }
  [[nodiscard]] StandInServer& artefacts() { return artefacts_; }
  [[nodiscard]] StandInServer& manifests() { return manifests_; }

 private:
  ReleaseServerOptions options_;
  StandInServer artefacts_;
  StandInServer manifests_;
};

}  // namespace taviscor::tools
