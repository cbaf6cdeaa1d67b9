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
// Both run until standard input closes. In release mode, lines on standard
// input: "publish FILE" serves FILE (a manifest template like
// DIR/dev.cdn.manifest.json) as the release from then on, signed afresh;
// "withdraw" stops serving the manifest. Each is answered by "ok" or
// "error TEXT".

#include <charconv>
#include <iostream>
#include <string>

#include "release_server.hpp"
#include "stand_in_server.hpp"

namespace {

std::uint16_t port_of(const std::string& text) {
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint16_t>(value);
}

int run_release(taviscor::tools::ReleaseServerOptions options) {
  taviscor::tools::ReleaseServer server(std::move(options));
  if (auto started = server.start(); !started) {
    std::cerr << "delivery_server: " << started.error() << "\n";
    return 1;
  }
  std::cout << "listening " << server.manifest_base_url() << " " << server.artefact_base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("publish ")) {
      auto published = server.publish(line.substr(8));
      std::cout << (published ? std::string("ok") : "error " + published.error()) << std::endl;
    } else if (line == "withdraw") {
      server.withdraw();
      std::cout << "ok" << std::endl;
    } else if (!line.empty()) {
      std::cout << "error unknown command" << std::endl;
    }
  }
  server.stop();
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
    return run_release({.release_dir = release,
                        .signing_key = signing_key,
                        .tls_certificate_file = options.tls_certificate_file,
                        .tls_key_file = options.tls_key_file,
                        .port = port,
                        .tls_port = tls_port});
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
