/*
 * Reports the real user id of the calling process, not the effective one.
 */
#include <unistd.h>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

std::uint32_t Env::user_id() const { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace taviscor::platform
