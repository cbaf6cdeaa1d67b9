#pragma once

// Random bytes from the kernel's random source, and what is made of them.

#include <cstddef>
#include <span>
#include <string>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

// Fills `out` from the real system's random source. Ends the process when
// the source fails: for callers that cannot go on safely without randomness
// and have no way to report it.
void fill_random(std::span<unsigned char> out);

// `bytes` random bytes as lower-case hexadecimal (2 * bytes characters).
std::string random_hex(std::size_t bytes);

// A version 4 UUID in lower-case hyphenated form (8-4-4-4-12).
std::string new_uuid_v4();
// The same from `env`'s random source; fails when it fails.
[[nodiscard]] EnvResult<std::string> new_uuid_v4(Env& env);

}  // namespace taviscor::platform
