#pragma once

// The one reader of untrusted JSON and MessagePack (command arguments, page
// frames, socket messages). nlohmann/json on its own keeps the last of
// duplicate keys and nests without limit; this reader refuses both by
// default, and refuses text that is not valid UTF-8, so two readers of the
// same bytes can never disagree about what they mean.
//
// Documents whose meaning is fixed elsewhere as "the last of repeated keys
// wins" (a peer's messages, rows an older version wrote) are read with
// `DuplicateKeys::keep_last`: the depth limit and the UTF-8 check still hold.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/common/unicode.hpp"  // is_valid_utf8, which callers of this reader use too

namespace taviscor::common {

enum class JsonErrorKind {
  syntax,         // not JSON (or not MessagePack), or trailing bytes
  duplicate_key,  // an object names the same key twice
  too_deep,       // more nested arrays and objects than the limit
  invalid_utf8,   // a string or key is not valid UTF-8
};

// What failed and where; never the document's content, so it may be logged.
struct JsonError {
  JsonErrorKind kind = JsonErrorKind::syntax;
  std::size_t byte_offset = 0;  // where a syntax or UTF-8 error stopped the reader, else 0
  std::string message;          // "duplicate object key", "malformed document at byte 7"
};

enum class DuplicateKeys {
  reject,     // an object naming a key twice fails the document
  keep_last,  // a repeated key replaces the value read before it
};

struct StrictJsonOptions {
  std::size_t max_depth = 1024;  // nested arrays and objects; the outermost counts as 1
  DuplicateKeys duplicate_keys = DuplicateKeys::reject;
  // Members the caller ignores whatever they hold: asked for each member
  // reached from the outermost object through objects only, with the keys on
  // the way (the member's own last). A skipped member's value is checked for
  // syntax and UTF-8 only and kept as null; in JSON it may be nested to any
  // depth (the JSON reader does not recurse). The MessagePack reader recurses
  // per level, so there the depth limit holds inside skipped values too.
  std::function<bool(std::span<const std::string> path)> skip_member;
};

// Reads one complete JSON document (white space around it allowed). A
// document that fails is read a second time to name its error, so
// `skip_member` may be asked about a member more than once: it must be a
// plain predicate of the path.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_strict_json(
    std::string_view text, const StrictJsonOptions& options = {});

// Test hooks: the two readers parse_strict_json is made of. The direct one
// reads documents it accepts (nullopt: it left the text to the other), the
// other is nlohmann's parser under the same checks, which names every error.
[[nodiscard]] std::optional<nlohmann::json> TEST_read_json_directly(std::string_view text,
                                                                    const StrictJsonOptions& options = {});
[[nodiscard]] std::expected<nlohmann::json, JsonError> TEST_parse_strict_json_by_library(
    std::string_view text, const StrictJsonOptions& options = {});

// Reads one complete MessagePack value; binary values stay binary.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_strict_msgpack(
    std::span<const std::uint8_t> bytes, const StrictJsonOptions& options = {});

}  // namespace taviscor::common
