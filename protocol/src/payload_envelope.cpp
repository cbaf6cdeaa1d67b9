#include "taviscor/protocol/payload_envelope.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "taviscor/common/encoding.hpp"

namespace taviscor::protocol {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Whether a text the strict decoder took is the one canonical text of its
// bytes: the decoder takes any bits the last group has past the last byte,
// which the canonical text leaves zero (2 bits before "=", 4 before "==").
// The same as encoding the bytes again and comparing, without the copy.
bool canonical_base64(std::string_view decodable) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (decodable.size() < 4 || decodable.back() != '=') return true;
  const bool two = decodable[decodable.size() - 2] == '=';
  const std::size_t last = kAlphabet.find(decodable[decodable.size() - (two ? 3 : 2)]);
  return (last & (two ? 0x0Fu : 0x03u)) == 0;
}

}  // namespace

std::optional<PayloadKey> derive_payload_key(std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  std::string input(kPayloadKeyLabel);
  input.append(secret);
  PayloadKey key{};
  SHA256(bytes_of(input), input.size(), key.data());
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

std::expected<std::string, std::string> open_envelope(std::string_view content,
                                                      const std::optional<PayloadKey>& key) {
  // The shared decoder takes any trailing bits; only the one canonical
  // text of the bytes is an envelope.
  auto decoded = common::base64_decode(content);
  if (!decoded || !canonical_base64(content)) {
    return std::unexpected(std::string("content is not canonical standard base64"));
  }
  if (!key) return std::move(*decoded);
  const std::string_view sealed = *decoded;
  if (sealed.size() < kEnvelopeNonceBytes + kEnvelopeTagBytes) {
    return std::unexpected("sealed content is shorter than its nonce and tag");
  }
  const std::string_view nonce = sealed.substr(0, kEnvelopeNonceBytes);
  const std::string_view cipher =
      sealed.substr(kEnvelopeNonceBytes, sealed.size() - kEnvelopeNonceBytes - kEnvelopeTagBytes);
  std::string tag(sealed.substr(sealed.size() - kEnvelopeTagBytes));

  CipherContext context(EVP_CIPHER_CTX_new());
  std::string plain(cipher.size(), '\0');
  int written = 0;
  int final_written = 0;
  const bool ok = context &&
                  EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                                      static_cast<int>(kEnvelopeNonceBytes), nullptr) == 1 &&
                  EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key->data(), bytes_of(nonce)) == 1 &&
                  EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                                    bytes_of(cipher), static_cast<int>(cipher.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(kEnvelopeTagBytes), tag.data()) == 1;
  if (!ok) return std::unexpected("decryption could not start");
  // The final step compares the tag (in constant time) and fails on a mismatch.
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                          &final_written) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected("authentication tag mismatch");
  }
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

std::expected<std::string, std::string> seal_envelope(std::string_view plain,
                                                      const std::optional<PayloadKey>& key,
                                                      const EnvelopeNonce& nonce) {
  if (!key) return common::base64_encode(plain);
  std::string sealed(kEnvelopeNonceBytes + plain.size() + kEnvelopeTagBytes, '\0');
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kEnvelopeNonceBytes;
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  const bool ok =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kEnvelopeNonceBytes),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key->data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(context.get(), out, &written, bytes_of(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), out + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEnvelopeTagBytes),
                          out + plain.size()) == 1;
  if (!ok || static_cast<std::size_t>(written + final_written) != plain.size()) {
    return std::unexpected("encryption failed");
  }
  return common::base64_encode(sealed);
}

}  // namespace taviscor::protocol
