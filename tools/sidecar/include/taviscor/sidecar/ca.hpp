#pragma once

// A fresh self-signed CA, as the interception CA the sidecar makes on its
// first run (`sidecar prime-ca`), and for tests that need a real one.

#include <expected>
#include <string>

namespace taviscor::sidecar {

struct CaFiles {
  std::string certificate_pem;
  std::string key_pem;
};

// A P-256 CA certificate (basic constraints CA, key usage keyCertSign) with
// `common_name` as its subject and issuer, valid for three years.
[[nodiscard]] std::expected<CaFiles, std::string> make_ca(const std::string& common_name);

}  // namespace taviscor::sidecar
