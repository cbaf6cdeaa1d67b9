#pragma once
// SHA-256 as lower-case hex, of one text or of bytes given in pieces.
//
//   common::Sha256 hash;
//   hash.update(head);
//   hash.update(body);
//   const std::string hex = hash.finish_hex();

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace taviscor::common {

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

// SHA-256 of `bytes`, lower-case hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace taviscor::common
