#pragma once

// Fixed sets of values that travel as their names (settings, wire fields,
// stored columns): the one way to read such a name back into its value, and
// the one refusal text for a name outside the set.
//
//   enum class Mode { protect, monitor };
//   constexpr std::array kModes{Mode::protect, Mode::monitor};
//   std::string_view mode_name(Mode mode);
//   auto mode = common::value_named(kModes, text, mode_name);   // none when unknown
//   common::unknown_name(text, kModes, mode_name);
//     // "unknown variant `Protect`, expected `protect` or `monitor`"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace taviscor::common {

// The value among `values` whose name is exactly `text` (byte comparison:
// no trimming, no case folding); none for any other text.
template <class Value, std::size_t N, class NameOf>
[[nodiscard]] constexpr std::optional<Value> value_named(const std::array<Value, N>& values,
                                                         std::string_view text, NameOf name_of) {
  for (const Value& value : values) {
    if (std::string_view(name_of(value)) == text) return value;
  }
  return std::nullopt;
}

// "unknown variant `TEXT`, expected `a` or `b`" for a set of two names,
// "unknown variant `TEXT`, expected one of `a`, `b`, `c`" for more.
template <class Value, std::size_t N, class NameOf>
[[nodiscard]] std::string unknown_name(std::string_view text, const std::array<Value, N>& values,
                                       NameOf name_of) {
  static_assert(N >= 2, "a fixed set of one value needs no name");
  std::string out = "unknown variant `" + std::string(text) + "`, expected ";
  if constexpr (N == 2) {
    out += "`" + std::string(name_of(values[0])) + "` or `" + std::string(name_of(values[1])) + "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i != 0) out += ", ";
      out += "`" + std::string(name_of(values[i])) + "`";
    }
  }
  return out;
}

}  // namespace taviscor::common
