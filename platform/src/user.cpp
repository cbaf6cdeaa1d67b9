/*
 * Exposes the process's real user id and process id as fixed-width or plain integers.
 */
#include "taviscor/platform/user.hpp"

#include <unistd.h>

namespace taviscor::platform {

std::uint32_t real_user_id() { return static_cast<std::uint32_t>(::getuid()); }

int current_process_id() { return static_cast<int>(::getpid()); }

}  // namespace taviscor::platform
