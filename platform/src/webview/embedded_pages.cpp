#include <brotli/decode.h>

#include "taviscor/platform/webview/context.hpp"

namespace taviscor::platform::webview {

std::optional<std::string> embedded_asset(const EmbeddedPages& pages, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedAsset& asset : pages.assets) {
    if (asset.path != path) continue;
    // The size is recorded with the stream: a stream that decodes to any
    // other length is damaged. One byte of room beyond it tells a longer
    // stream apart (and gives an empty asset a buffer to decode into).
    std::string bytes(asset.size + 1, '\0');
    std::size_t written = bytes.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &written,
                                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) return std::nullopt;
    bytes.resize(asset.size);
    return bytes;
  }
  return std::nullopt;
}

}  // namespace taviscor::platform::webview
