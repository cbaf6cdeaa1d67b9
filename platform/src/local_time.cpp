/*
 * Turns a time point into text in the process's local time zone through the C library's strftime.
 */
#include "taviscor/platform/local_time.hpp"

#include <ctime>

namespace taviscor::platform {

std::string format_local_time(TimePoint t, const char* format) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return {};
  char buffer[128];
  // strftime returns 0 when the text does not fit in 128 bytes, so an overlong result comes back
  // empty.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

std::string local_day(TimePoint t) { return format_local_time(t, "%Y-%m-%d"); }

}  // namespace taviscor::platform
