/*
 * Makes and checks signed session tokens. The claims and a random nonce are joined with colons,
 * written as hex and signed with an HMAC over that hex text; checking goes the other way and
 * decodes the claims only once the signature matches.
 */
#include "session_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace taviscor::tools {
namespace {

constexpr const char* kPrefix = "sess_";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      // Only lower-case digits are accepted, the form to_hex writes.
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::string mac(const std::string& secret, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return to_hex(digest, length);
}

}  // namespace

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw std::runtime_error("no random bytes");
  return to_hex(bytes.data(), bytes.size());
}

std::string make_session_token(const std::string& secret, const SessionClaims& claims) {
  // The ids are found again by their colons, so neither may contain one. An empty organisation
  // leaves two colons side by side and comes back empty.
  const std::string payload = claims.user_id + ":" + claims.org_id + ":" + random_hex(16);
  // Hex contains no ".", so the first dot in a token always ends the body.
  const std::string body = to_hex(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  return kPrefix + body + "." + mac(secret, body);
}

std::optional<SessionClaims> verify_session_token(const std::string& secret, const std::string& token) {
  // With an empty secret no token is accepted.
  if (secret.empty() || token.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::size_t dot = token.find('.');
  if (dot == std::string::npos) return std::nullopt;
  // 5 is the length of kPrefix and must change with it.
  const std::string body = token.substr(5, dot - 5);
  const std::string signature = token.substr(dot + 1);
  const std::string expected = mac(secret, body);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides. Its running time does not depend on where they differ.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto payload = from_hex(body);
  if (!payload) return std::nullopt;
  const std::size_t first = payload->find(':');
  const std::size_t second = first == std::string::npos ? std::string::npos : payload->find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // For "user_test_1:org_acme_test:nonce" the colons are at 11 and 25, giving characters 0 to 10
  // and 12 to 24; the nonce is dropped.
  return SessionClaims{payload->substr(0, first), payload->substr(first + 1, second - first - 1)};
}

}  // namespace taviscor::tools
