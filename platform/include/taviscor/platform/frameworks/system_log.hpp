#pragma once

// The system log, where applications that print nothing write their
// messages: one line per message, "<local time> <process>[<pid>]: <message>".
// On the simulated system it is the file /var/log/system.log below the root.

#include <string_view>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

// Best effort: a log that cannot be written loses the line, never the caller.
void system_log(Env& env, std::string_view process, std::string_view message);

}  // namespace taviscor::platform
