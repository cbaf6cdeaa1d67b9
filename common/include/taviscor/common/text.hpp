#pragma once

// Small text helpers shared across modules.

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

}  // namespace taviscor::common
