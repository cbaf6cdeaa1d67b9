#pragma once

#include <bit>
#include <cstdint>

namespace taviscor::core {

// A key whose signed order is the IEEE 754 total order of the float: negative
// NaN lowest, then -inf ... -0 < +0 ... +inf, then positive NaN.
[[nodiscard]] inline std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace taviscor::core
