#pragma once

// UTF-8 text helpers that know about Unicode scalar values. Bytes that do
// not form valid UTF-8 count as one unit each and are kept as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace taviscor::common {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t code_point);

// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_unicode_view(std::string_view text);

// The byte length of the first `count` scalar values of `text` (all of it
// when it holds fewer), and whether more follow.
struct ScalarPrefix {
  std::size_t bytes = 0;
  bool truncated = false;
};
[[nodiscard]] ScalarPrefix utf8_prefix(std::string_view text, std::size_t count);

}  // namespace taviscor::common
