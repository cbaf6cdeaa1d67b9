#pragma once

// The text on its way through the pipeline: a list of splits, each a
// normalized piece with its alignment, some already tokenized (added tokens).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/normalized_string.hpp"

namespace taviscor::core::tokenizer {

// A token of the model or an added token; offsets are bytes of its split's
// normalized text.
struct Token {
  std::uint32_t id = 0;
  std::string value;
  std::size_t start = 0;
  std::size_t end = 0;
};

struct Split {
  NormalizedString normalized;
  std::optional<std::vector<Token>> tokens;  // set once tokenized
};

using PreTokenized = std::vector<Split>;

// How the matches of a split rule become pieces.
enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// Cuts `s` at `matches` (sorted, non-overlapping byte ranges) by `behavior`.
// Empty pieces are dropped.
std::vector<NormalizedString> split_by(NormalizedString s,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                       SplitBehavior behavior, bool invert = false);

}  // namespace taviscor::core::tokenizer
