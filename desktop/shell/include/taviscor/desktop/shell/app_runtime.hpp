#pragma once

// The one asynchronous runtime of the desktop application, shared by every
// subsystem: tasks, the blocking pool and timers.

#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop {

// Built on first use with the application's thread counts; lives until the
// process ends.
runtime::Runtime& app_runtime();

}  // namespace taviscor::desktop
