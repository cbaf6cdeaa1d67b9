/*
 * Builds 26-character ULIDs from a 48-bit millisecond time and 80 random bits. The new_ulid
 * overloads differ only in where time and randomness come from; ulid_at gathers both and
 * encode_ulid does the pure conversion.
 */
#include "taviscor/store/ids.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace taviscor::store {
namespace {

// The characters ascend in ASCII, so ids sort as text in the order of their times.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::uint64_t millis_since_epoch(platform::TimePoint now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A time before 1970 becomes 0; cast to unsigned, it would turn into a huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string ulid_at(platform::TimePoint now, platform::Env& env) {
  unsigned char bytes[10];
  // An id is never made of predictable bytes: without a random source the
  // process cannot go on safely.
  if (auto filled = env.random_bytes(bytes); !filled) {
    std::fprintf(stderr, "ULID: %s\n", filled.error().message().c_str());
    std::abort();
  }
  std::uint16_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, bytes, sizeof hi);
  std::memcpy(&lo, bytes + 2, sizeof lo);
  return encode_ulid(millis_since_epoch(now), hi, lo);
}

}  // namespace

std::string encode_ulid(std::uint64_t unix_ms, std::uint16_t random_hi, std::uint64_t random_lo) {
  // Time takes bits 80 to 127, random_hi 64 to 79 and random_lo the rest.
  const unsigned __int128 value = (static_cast<unsigned __int128>(unix_ms & 0xFFFFFFFFFFFFULL) << 80) |
                                  (static_cast<unsigned __int128>(random_hi) << 64) | random_lo;
  std::string out(26, '0');
  // 26 characters carry 130 bits: the first holds only the top 3.
  for (int i = 0; i < 26; ++i) {
    // The shift runs from 125 to 0. A unix_ms of 1 sets bit 80, which appears as '1' at index 9.
    const int shift = 125 - 5 * i;
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(value >> shift) & 0x1F];
  }
  return out;
}

std::string new_ulid() { return new_ulid(platform::default_env()); }

std::string new_ulid(const platform::Clock& clock) { return ulid_at(clock.now(), platform::default_env()); }

std::string new_ulid(platform::Env& env) { return ulid_at(env.wall_now(), env); }

}  // namespace taviscor::store
