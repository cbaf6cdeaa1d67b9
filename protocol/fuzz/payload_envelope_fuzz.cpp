// Opens arbitrary bytes as a payload envelope, with and without a key, as
// the audit socket does with what a peer sends. Nothing may crash or read
// out of bounds; whatever opens must seal back to the very same text (the
// nonce is the envelope's own), and the input sealed under the key must
// open to itself and be refused once any one of its characters changes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "taviscor/common/encoding.hpp"
#include "taviscor/protocol/payload_envelope.hpp"

namespace {

namespace protocol = taviscor::protocol;

const std::optional<protocol::PayloadKey>& fuzz_key() {
  static const std::optional<protocol::PayloadKey> key = protocol::derive_payload_key("fuzz-secret");
  return key;
}

// The nonce at the front of a sealed envelope that opened.
protocol::EnvelopeNonce nonce_of(std::string_view content) {
  protocol::EnvelopeNonce nonce{};
  auto sealed = taviscor::common::base64_decode(content);
  if (!sealed || sealed->size() < nonce.size()) std::abort();
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>((*sealed)[i]);
  return nonce;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  if (auto plain = protocol::open_envelope(content, std::nullopt)) {
    auto again = protocol::seal_envelope(*plain, std::nullopt, {});
    if (!again || *again != content) std::abort();
  }
  if (auto plain = protocol::open_envelope(content, fuzz_key())) {
    auto again = protocol::seal_envelope(*plain, fuzz_key(), nonce_of(content));
    if (!again || *again != content) std::abort();
  }

  protocol::EnvelopeNonce nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < size; ++i) nonce[i] = data[i];
  auto sealed = protocol::seal_envelope(content, fuzz_key(), nonce);
  if (!sealed) std::abort();
  auto opened = protocol::open_envelope(*sealed, fuzz_key());
  if (!opened || *opened != content) std::abort();
  if (size > 0) {
    std::string changed = *sealed;
    const std::size_t at = data[0] % changed.size();
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    if (protocol::open_envelope(changed, fuzz_key())) std::abort();
  }
  return 0;
}
