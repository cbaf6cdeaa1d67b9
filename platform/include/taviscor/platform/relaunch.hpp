#pragma once

// Replaces the running program with a fresh start of its own executable, as a
// self-update's restart needs (App::run returned kRestartExitCode).

#include <expected>
#include <string>

namespace taviscor::platform {

// Starts the current executable again in this process, without arguments and
// with the current environment. Returns only on failure.
[[nodiscard]] std::expected<void, std::string> relaunch_current_process();

}  // namespace taviscor::platform
