#pragma once

// Integer sums and differences that stop at the type's limits instead of
// wrapping: for times and offsets that come from files or peers.

#include <concepts>
#include <limits>

namespace taviscor::common {

// a + b, or the type's largest (smallest) value when the sum would overflow
// upwards (downwards).
template <std::integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) {
  T out{};
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b < T{} ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// a - b, or the type's largest (smallest) value when the difference would
// overflow upwards (downwards).
template <std::integral T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) {
  T out{};
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < T{} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

}  // namespace taviscor::common
