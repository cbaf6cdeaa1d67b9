// delivery_server: the stand-in content-delivery endpoint for end-to-end runs.
//
//   delivery_server --root DIR [--tls-cert PEM --tls-key PEM]
//
// Serves the files below DIR on 127.0.0.1 (an ephemeral port), prints
// "listening URL" on its first line, and runs until standard input closes.

#include <iostream>
#include <string>

#include "stand_in_server.hpp"

int main(int argc, char** argv) {
  taviscor::tools::StandInOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--root")
      options.root = argv[i + 1];
    else if (flag == "--tls-cert")
      options.tls_certificate_file = argv[i + 1];
    else if (flag == "--tls-key")
      options.tls_key_file = argv[i + 1];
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
