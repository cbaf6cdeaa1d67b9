#pragma once

// A slow, obvious reference for the rule patterns: Oniguruma, a backtracking
// engine with Unicode classes and a real Unicode \b, run on the untranslated
// pattern over the original text. Tests demand that the RE2 forms agree with
// it. Test-only: backtracking is unsafe on hostile text.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taviscor::core::testing {

using Span = std::pair<std::size_t, std::size_t>;

class ReferencePattern {
 public:
  // Aborts the test program when the pattern does not compile.
  explicit ReferencePattern(std::string_view pattern);
  ~ReferencePattern();
  ReferencePattern(const ReferencePattern&) = delete;
  ReferencePattern& operator=(const ReferencePattern&) = delete;

  // Non-overlapping leftmost-first matches, left to right.
  [[nodiscard]] std::vector<Span> find_all(std::string_view text) const;
  [[nodiscard]] bool matches(std::string_view text) const;

 private:
  void* regex_;
};

}  // namespace taviscor::core::testing
