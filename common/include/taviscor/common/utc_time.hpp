#pragma once
// RFC 3339 texts of instants in UTC, written by calendar arithmetic (no time
// zone, no C library state), for every module that stamps a document.

#include <chrono>
#include <cstdint>
#include <string>

namespace taviscor::common {

// An instant's UTC calendar fields. Days are floored, so an instant before
// 1970 still has a time of day in 00:00:00..23:59:59 and `nanos` >= 0.
struct UtcFields {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
  std::int64_t nanos = 0;  // below the second, 0..999,999,999
};

[[nodiscard]] UtcFields utc_fields(std::chrono::system_clock::time_point time);

// "2026-03-01T08:15:30.042Z": always three fraction digits, the
// milliseconds below the second floored.
[[nodiscard]] std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time);

// "2026-03-07T14:05:00+00:00", with the shortest of three, six or nine
// fraction digits that holds the instant exactly and none on a whole second.
[[nodiscard]] std::string rfc3339_utc_shortest(std::chrono::system_clock::time_point time);

}  // namespace taviscor::common
