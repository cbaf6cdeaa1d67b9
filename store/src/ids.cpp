#include "taviscor/store/ids.hpp"

#include <chrono>
#include <cstring>
#include <random>

#include <openssl/rand.h>

namespace taviscor::store {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::uint64_t millis_since_epoch(platform::TimePoint now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void random_bytes(unsigned char* out, std::size_t n) {
  // OpenSSL's generator is a per-thread-safe CSPRNG seeded by the operating
  // system. Should it ever fail, fall back to the OS device rather than
  // hand out a predictable id.
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device device;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
}

std::string ulid_at(platform::TimePoint now) {
  unsigned char bytes[10];
  random_bytes(bytes, sizeof bytes);
  std::uint16_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, bytes, sizeof hi);
  std::memcpy(&lo, bytes + 2, sizeof lo);
  return encode_ulid(millis_since_epoch(now), hi, lo);
}

}  // namespace

std::string encode_ulid(std::uint64_t unix_ms, std::uint16_t random_hi, std::uint64_t random_lo) {
  const unsigned __int128 value = (static_cast<unsigned __int128>(unix_ms & 0xFFFFFFFFFFFFULL) << 80) |
                                  (static_cast<unsigned __int128>(random_hi) << 64) | random_lo;
  std::string out(26, '0');
  // 26 characters carry 130 bits: the first holds only the top 3.
  for (int i = 0; i < 26; ++i) {
    const int shift = 125 - 5 * i;
    out[static_cast<std::size_t>(i)] = kAlphabet[static_cast<unsigned>(value >> shift) & 0x1F];
  }
  return out;
}

std::string new_ulid() { return ulid_at(std::chrono::system_clock::now()); }

std::string new_ulid(const platform::Clock& clock) { return ulid_at(clock.now()); }

}  // namespace taviscor::store
