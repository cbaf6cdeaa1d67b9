#pragma once

// Trimming and cutting UTF-8 text by characters, on the decoder of
// unicode.hpp. An ill-formed sequence counts as one character and is kept
// as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace taviscor::common {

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
