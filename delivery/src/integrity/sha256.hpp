#pragma once

// Incremental SHA-256 over OpenSSL.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace taviscor::delivery {

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Lower-case hex of the digest; the object is spent afterwards.
  [[nodiscard]] std::string finish_hex();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace taviscor::delivery
