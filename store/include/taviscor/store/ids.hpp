#pragma once

// Row ids: ULIDs, 26 characters of Crockford base 32 in upper case
// ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), most significant bits first, over a
// 128-bit value whose top 48 bits are Unix milliseconds and whose low 80 bits
// are random. Ids sort by creation time as text, to the millisecond; within a
// millisecond their order is random (no counter is kept).

#include <cstdint>
#include <string>

#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::store {

// A fresh id from the system clock and the operating system's secure random
// source. Never fails; safe to call from any thread.
[[nodiscard]] std::string new_ulid();

// The same with the time taken from `clock` (a time before 1970 counts as 0).
[[nodiscard]] std::string new_ulid(const platform::Clock& clock);
// The time and the random bytes of `env`.
[[nodiscard]] std::string new_ulid(platform::Env& env);

// The text of the value (unix_ms mod 2^48) << 80 | random_hi << 64 | random_lo.
[[nodiscard]] std::string encode_ulid(std::uint64_t unix_ms, std::uint16_t random_hi,
                                      std::uint64_t random_lo);

}  // namespace taviscor::store
