#pragma once

// Random bytes from the kernel's random source, and what is made of them.

#include <cstddef>
#include <span>
#include <string>

namespace taviscor::platform {

// Fills `out` from getrandom(2). Ends the process when the source fails:
// no caller can go on safely without randomness.
void fill_random(std::span<unsigned char> out);

// `bytes` random bytes as lower-case hexadecimal (2 * bytes characters).
std::string random_hex(std::size_t bytes);

// A version 4 UUID in lower-case hyphenated form (8-4-4-4-12).
std::string new_uuid_v4();

}  // namespace taviscor::platform
