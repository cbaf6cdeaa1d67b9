#pragma once

// Replaces detected spans of a text by numbered placeholders such as
// "<<PII:EMAIL:1>>", copying every other byte unchanged.
//
//   auto encoded = encode_placeholders(text, entities);   // default settings
//
// Pure and thread-safe; it never fails: entities it cannot place are skipped.

#include <span>
#include <string>
#include <string_view>

#include "taviscor/core/types.hpp"

namespace taviscor::core {

struct PlaceholderEncoderOptions {
  std::string opening_mark = "<<";
  std::string closing_mark = ">>";
  std::string name_space = "PII";
  // "{namespace}", "{label}" and "{id}" are replaced in that order, as plain text.
  std::string body_template = "{namespace}:{label}:{id}";
};

// The encoded text. Entities are skipped when their score is negative (NaN
// is not), their span is empty, reaches past the text, does not start and end
// on character boundaries, or holds only White_Space; spans are trimmed of
// White_Space at both ends. Among overlapping spans the one that starts first
// wins, and of equal starts the longest; numbering counts kept spans from left
// to right, one counter per label, starting at 1 on every call.
[[nodiscard]] std::string encode_placeholders(std::string_view text, std::span<const Entity> entities,
                                              const PlaceholderEncoderOptions& options = {});

}  // namespace taviscor::core
