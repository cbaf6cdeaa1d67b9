#pragma once

// Who this process runs as.

#include <cstdint>

namespace taviscor::platform {

// The real user id of this process (what a local socket's peer must match).
[[nodiscard]] std::uint32_t real_user_id();

// The id of this process.
[[nodiscard]] int current_process_id();

}  // namespace taviscor::platform
