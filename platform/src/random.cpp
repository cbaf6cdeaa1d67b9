/*
 * Produces random bytes, hex strings and version 4 UUIDs from an Env's random source. The
 * functions without an Env argument abort the process when that source fails, while the overload
 * taking one returns the error to its caller.
 */
#include "taviscor/platform/random.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "taviscor/common/encoding.hpp"

namespace taviscor::platform {
namespace {

std::string format_uuid_v4(unsigned char (&raw)[16]) {
  // The high four bits become 4 and the low four stay random: 0xFF turns into 0x4F.
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    common::append_hex_byte(out, raw[i]);
  }
  return out;
}

}  // namespace

void fill_random(std::span<unsigned char> out) {
  if (auto filled = default_env().random_bytes(out); !filled) {
    std::fputs("random source unavailable\n", stderr);
    std::abort();
  }
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fill_random(raw);
  return common::hex_encode(raw);
}

std::string new_uuid_v4() {
  unsigned char raw[16];
  fill_random(raw);
  return format_uuid_v4(raw);
}

EnvResult<std::string> new_uuid_v4(Env& env) {
  unsigned char raw[16];
  if (auto filled = env.random_bytes(raw); !filled) return std::unexpected(std::move(filled).error());
  return format_uuid_v4(raw);
}

}  // namespace taviscor::platform
