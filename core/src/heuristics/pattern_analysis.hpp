#pragma once

// What the matches of a rule pattern can hold, worked out from the pattern
// alone: how long one can be, and which characters can stand next to each
// other in one. The matchers use both to cut long texts into pieces.

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>

namespace taviscor::core::heuristics {

// The most bytes of text one match of the pattern can span, counting four
// for every character it reads (the longest UTF-8 form, and what a case fold
// can reach); nullopt when a repetition is unbounded.
[[nodiscard]] std::optional<std::size_t> max_match_bytes(std::string_view pattern);

// A byte of the text that max_solid_characters counts: ASCII and not white
// space, and none of the ones the marked copy spells with its own bytes
// (U+0001 to U+0003, the line feed).
[[nodiscard]] constexpr bool solid_byte(unsigned char byte) {
  return byte < 0x80 && !(byte >= 0x01 && byte <= 0x03) && byte != '\t' && byte != '\n' && byte != '\v' &&
         byte != '\f' && byte != '\r' && byte != ' ';
}

// The most solid bytes (solid_byte) one match of the pattern can hold:
// atoms that can read none (white space) may repeat without bound, every
// other atom reads at most one. nullopt when one of those repeats without
// bound, or the pattern is not followed.
[[nodiscard]] std::optional<std::size_t> max_solid_characters(std::string_view pattern);

// Which characters can stand next to each other inside one match of a
// pattern: ordered pairs of symbols, one for each ASCII character and
// `kOther` for every other character (those of more than one byte, and the
// ones the marked copy spells with its own bytes: U+0001 to U+0003 and the
// line feed). A pair that is not possible is in no match.
class AdjacentPairs {
 public:
  static constexpr std::size_t kOther = 128;
  static constexpr std::size_t kSymbols = 129;

  // The symbol of the character that starts with `byte`.
  [[nodiscard]] static constexpr std::size_t symbol(unsigned char byte) {
    const bool own = (byte >= 0x01 && byte <= 0x03) || byte == '\n';
    return byte < 0x80 && !own ? byte : kOther;
  }

  // Every pair possible: what a pattern the analysis does not follow gets.
  [[nodiscard]] static AdjacentPairs every();

  [[nodiscard]] bool possible(std::size_t before, std::size_t after) const { return rows_[before][after]; }
  // True when some pair is in no match.
  [[nodiscard]] bool any_impossible() const;

  // Every symbol of `before` may stand right before every one of `after`.
  void allow(const std::bitset<kSymbols>& before, const std::bitset<kSymbols>& after);
  // Every pair `other` allows.
  void allow_all(const AdjacentPairs& other);

 private:
  std::array<std::bitset<kSymbols>, kSymbols> rows_{};  // by the symbol before
};

// The pairs that can stand next to each other in a match of the pattern,
// case folded and with every atom taken to read some character of `kOther`
// (to be safe); every pair when the pattern does not compile.
[[nodiscard]] AdjacentPairs adjacent_pairs(std::string_view pattern);

// The first position from `from` on, in `subject` (the marked copy when
// `marked_copy`), where no match of a pattern with these pairs runs across:
// the character before it and the one at it form a pair in no match. The
// subject's size when there is none.
[[nodiscard]] std::size_t split_point_from(std::string_view subject, bool marked_copy, std::size_t from,
                                           const AdjacentPairs& pairs);

}  // namespace taviscor::core::heuristics
