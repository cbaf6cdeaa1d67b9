#pragma once

// The split pattern of byte-level vocabularies,
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// matched by a scanner of its own. The regular expression engine sets up a
// match stack (a few kilobytes, allocated and copied) on every search, and
// the pattern takes one search per word: that was a third of a byte-level
// text's time. Letters, numbers and white space are the engine's own
// classes, asked of it per character, so the scanner finds what the engine
// finds.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace taviscor::core::tokenizer {

inline constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Whether the engine names the classes the scanner needs; when it does not,
// the pattern goes through the engine.
bool byte_level_scanner_available();

// Appends the matches of kByteLevelPattern in `text` (valid UTF-8), left to
// right, as byte ranges. Every character is in one: there are no gaps.
void find_byte_level_words(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out);

}  // namespace taviscor::core::tokenizer
