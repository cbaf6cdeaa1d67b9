/*
 * Compresses small texts with Brotli, lists them as embedded assets with their recorded sizes, and
 * checks what a lookup by path gives back. Good entries return the original text, while a cut
 * stream, a wrong size or an unknown path returns no value.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "taviscor/platform/webview/context.hpp"

namespace taviscor::platform::webview {
namespace {

// The size passed to the encoder goes in as the buffer's capacity and comes back as the bytes
// written, hence the final resize.
std::vector<unsigned char> compress(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedPages, ServesEachAssetByItsPathAndRefusesDamagedOnes) {
  const std::string index = "<!doctype html><title>Taviscor Tray</title>";
  // 5015 bytes in all, so the mismatched entries below record 5014 and 5016 for the same intact
  // stream.
  const std::string script = std::string(5000, 'x') + "console.log(1);";
  const auto index_stream = compress(index);
  const auto script_stream = compress(script);
  const auto empty_stream = compress("");
  auto truncated = script_stream;
  truncated.resize(truncated.size() / 2);
  const EmbeddedAsset assets[] = {
      {"/index.html", index.size(), index_stream},
      {"/assets/main-1.js", script.size(), script_stream},
      {"/assets/cut.js", script.size(), truncated},
      {"/assets/short.js", script.size() - 1, script_stream},  // the stream is longer than recorded
      {"/assets/long.js", script.size() + 1, script_stream},   // the stream is shorter than recorded
      {"/empty.txt", 0, empty_stream},
  };
  const EmbeddedPages pages{assets, {}};

  EXPECT_EQ(embedded_asset(pages, "/index.html"), index);
  EXPECT_EQ(embedded_asset(pages, "/"), index);
  EXPECT_EQ(embedded_asset(pages, "/assets/main-1.js"), script);
  // An empty asset is found and yields an empty string, which differs from the nullopt of a failed
  // lookup.
  EXPECT_EQ(embedded_asset(pages, "/empty.txt"), std::string());
  for (const char* missing : {"/assets/cut.js", "/assets/short.js", "/assets/long.js", "/nothing.html",
                              "index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(embedded_asset(pages, missing), std::nullopt) << missing;
  }
}

}  // namespace
}  // namespace taviscor::platform::webview
