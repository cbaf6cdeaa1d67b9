/*
 * Hashes bytes through OpenSSL's EVP interface and returns the digest as hex text.
 */
#include "taviscor/common/sha256.hpp"

#include <span>

#include "taviscor/common/encoding.hpp"

namespace taviscor::common {

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Ends the hash: the context takes no more data unless initialised again.
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  return hex_encode(std::span<const unsigned char>(digest, length));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

}  // namespace taviscor::common
