#pragma once

// Local-time formatting through the C library (the process's TZ).

#include <optional>
#include <string>

#include "taviscor/platform/clock.hpp"

namespace taviscor::platform {

// Formats `t` in the local time zone with strftime `format`
// (for example "%Y-%m-%d %H:%M:%S"). Thread-safe (localtime_r).
std::string format_local_time(TimePoint t, const char* format);

// The local calendar day of `t` as "%Y-%m-%d".
std::string local_day(TimePoint t);

}  // namespace taviscor::platform
