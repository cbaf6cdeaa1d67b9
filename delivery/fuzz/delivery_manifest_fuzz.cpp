// A release manifest on arbitrary bytes, as a delivery source hands it over.
// The first byte picks the mode (development or strict) and the format hint
// (none, "json", "toml"); the rest is the text. An accepted manifest has
// passed validation, so validating it again must pass, and its canonical
// bytes must be made without fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "taviscor/delivery/manifest.hpp"
#include "taviscor/delivery/manifest_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace taviscor::delivery;
  if (size == 0) return 0;
  const bool development = (data[0] & 1) != 0;
  static constexpr std::optional<std::string_view> kHints[] = {std::nullopt, "json", "toml", std::nullopt};
  const auto hint = kHints[(data[0] >> 1) & 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto manifest = parse_manifest(text, hint, development);
  if (!manifest) return 0;
  if (!validate_manifest(*manifest)) {
    std::fprintf(stderr, "an accepted manifest fails validation\n");
    std::abort();
  }
  (void)canonical_manifest_bytes(*manifest);
  return 0;
}
