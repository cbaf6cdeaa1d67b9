#pragma once

// The precompiled character map of SentencePiece models: a double-array trie
// over UTF-8 byte strings whose values index NUL-terminated replacements.
// Read from untrusted files, so every trie step is bounds-checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_reader.hpp"

namespace taviscor::core::tokenizer {

class CharsMap {
 public:
  // `blob`: little-endian trie size in bytes, the trie units, then the replacements.
  [[nodiscard]] static TokenizerResult<CharsMap> parse(std::string_view blob, const JsonPath& at);
  // The replacement of the shortest key of the map that starts `chunk`,
  // which then stands for the whole chunk (as the format's readers apply it).
  std::optional<std::string_view> lookup(std::string_view chunk) const;
  bool empty() const { return units_.empty(); }

 private:
  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

}  // namespace taviscor::core::tokenizer
