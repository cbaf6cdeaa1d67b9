/*
 * Decodes a binary character map into trie units and a string of replacements, and looks keys up
 * in it. parse checks the sizes once; lookup compares each index with the array before reading, so
 * a broken trie ends in no result.
 */
#include "tokenizer/precompiled.hpp"

#include <cstring>

#include "tokenizer/unicode.hpp"

namespace taviscor::core::tokenizer {

TokenizerResult<CharsMap> CharsMap::parse(std::string_view blob, const JsonPath& at) {
  CharsMap map;
  if (blob.empty()) return map;
  if (blob.size() < 4) return std::unexpected(at.invalid("character map shorter than its header"));
  std::uint32_t trie_bytes = 0;
  // Assembled from the highest byte down, so the result does not depend on the byte order of the
  // machine.
  for (int k = 3; k >= 0; --k)
    trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(k)]);
  if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
    return std::unexpected(at.invalid("character map trie size does not fit the data"));
  }
  map.units_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < map.units_.size(); ++i) {
    std::uint32_t u = 0;
    for (int k = 3; k >= 0; --k)
      u = (u << 8) | static_cast<unsigned char>(blob[4 + i * 4 + static_cast<std::size_t>(k)]);
    map.units_[i] = u;
  }
  map.normalized_.assign(blob.substr(4 + trie_bytes));
  return map;
}

std::optional<std::string_view> CharsMap::lookup(std::string_view key) const {
  if (units_.empty() || key.empty()) return std::nullopt;
  // Bit 9 of a unit adds a shift of 512 >> 6 = 8, so upper bits of 5 mean 5 or 1280.
  auto offset = [](std::uint32_t unit) -> std::uint32_t { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
  // Keeps bit 31, so a unit with that bit set never equals a key byte.
  auto label = [](std::uint32_t unit) -> std::uint32_t { return unit & ((1u << 31) | 0xFFu); };
  auto has_leaf = [](std::uint32_t unit) -> bool { return ((unit >> 8) & 1u) != 0; };
  std::size_t node = offset(units_[0]);
  std::optional<std::uint32_t> value;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    node ^= c;
    if (node >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[node];
    if (label(unit) != c) return std::nullopt;
    node ^= offset(unit);
    if (node >= units_.size()) return std::nullopt;
    if (has_leaf(unit)) {
      value = units_[node] & 0x7FFFFFFFu;
      // Stopping at the first leaf makes the shortest key win.
      break;
    }
  }
  if (!value || *value >= normalized_.size()) return std::nullopt;
  const char* start = normalized_.data() + *value;
  const std::size_t room = normalized_.size() - *value;
  const void* nul = std::memchr(start, '\0', room);
  const std::size_t len =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : room;
  std::string_view out(start, len);
  if (!common::is_valid_utf8(out)) return std::nullopt;
  // The view points into normalized_ and is valid only as long as the map.
  return out;
}

}  // namespace taviscor::core::tokenizer
