// The strict reader on arbitrary bytes, as JSON (strict_json) or MessagePack
// (strict_msgpack). Whatever it accepts must come out of the canonical writer
// as text the strict JSON reader accepts again, with the same canonical text:
// a reader and a writer that disagree about depth, bytes or text fail here.
// As JSON, the reader must answer as nlohmann's parser under the same checks
// does: the same document, or the same error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/strict_json.hpp"

#ifndef TAVISCOR_FUZZ_MSGPACK
#error "define TAVISCOR_FUZZ_MSGPACK to 0 (JSON) or 1 (MessagePack)"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace taviscor::common;
  const auto read = TAVISCOR_FUZZ_MSGPACK
                        ? parse_strict_msgpack(std::span(data, size))
                        : parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
#if !TAVISCOR_FUZZ_MSGPACK
  const auto library =
      TEST_parse_strict_json_by_library(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool same =
      read.has_value() == library.has_value() &&
      (read ? nlohmann::json::to_msgpack(*read) == nlohmann::json::to_msgpack(*library)
            : read.error().kind == library.error().kind && read.error().message == library.error().message);
  if (!same) {
    std::fprintf(stderr, "the direct JSON reader answers otherwise than nlohmann's parser\n");
    std::abort();
  }
#endif
  if (!read) return 0;
  const std::string text = canonical_json_string(*read);
  const auto again = parse_strict_json(text);
  if (!again) {
    std::fprintf(stderr, "the canonical text of an accepted document is refused: %s\n",
                 again.error().message.c_str());
    std::abort();
  }
  if (canonical_json_string(*again) != text) {
    std::fprintf(stderr, "the canonical text does not read back to itself\n");
    std::abort();
  }
  return 0;
}
