#pragma once

// The rule pattern compiler: a pattern of the rule dialect translated into
// the RE2 text of each of its forms (pattern.hpp tells the forms apart).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "taviscor/core/error.hpp"

namespace taviscor::core::heuristics {

// `relaxed` is the native form without its \b: it matches wherever the
// pattern does and more, so a text on which it finds nothing has no match.
enum class PatternForm { native, marked, relaxed };

// The RE2 text of `pattern` in `form`, or an error naming what the dialect
// does not allow (look-around, back-references, \S inside a class, ...).
[[nodiscard]] std::expected<std::string, Error> translate_pattern(std::string_view pattern, PatternForm form);

// True when the pattern uses \b (outside a bracket class).
[[nodiscard]] bool has_word_boundary(std::string_view pattern);

// What the rule pattern compiler shares with the analyses and the matchers.

struct Translation {
  std::string re2;
  bool boundary = false;
  // The RE2 text of every character the pattern reads (a literal, a class,
  // an escape, the dot), in the form's spelling.
  std::vector<std::string> atoms;
};

// One left-to-right pass over a pattern of the rule dialect.
[[nodiscard]] std::expected<Translation, Error> translate(std::string_view pattern, PatternForm form);

// The options every compiled pattern and set takes, with the memory budget.
[[nodiscard]] RE2::Options re2_options(std::int64_t max_mem);

// `pattern` in `form` compiled by RE2; the error names rule `id`.
[[nodiscard]] std::expected<std::shared_ptr<const RE2>, Error> compile_form(std::string_view id,
                                                                            std::string_view pattern,
                                                                            PatternForm form,
                                                                            std::int64_t max_mem);

}  // namespace taviscor::core::heuristics
