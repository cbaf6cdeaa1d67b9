#pragma once

// Small text helpers shared across modules.

#include <cstddef>
#include <string>
#include <string_view>

namespace taviscor::common {

inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without leading and trailing ASCII white space.
inline std::string_view trim_view(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

inline std::string trim(std::string_view text) { return std::string(trim_view(text)); }

// Byte offset of the first character of UTF-8 `text` that is not Unicode
// White_Space, or npos when there is none. A byte that does not start a
// valid sequence counts as a character that is not white space.
[[nodiscard]] std::size_t first_non_white_space(std::string_view text);

// Empty or made only of Unicode White_Space.
[[nodiscard]] inline bool is_blank(std::string_view text) {
  return first_non_white_space(text) == std::string_view::npos;
}

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);

// `text` fit for one log line: ASCII control characters and DEL become
// \xNN, so a peer's text can neither break a line nor forge the next one.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace taviscor::common
