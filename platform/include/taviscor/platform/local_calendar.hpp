#pragma once

// Calendar dates in the local time zone (the process's TZ) through the C
// library, and plain civil-date arithmetic.

#include <cstdint>
#include <optional>

namespace taviscor::platform {

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

struct LocalDateTime {
  CivilDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local date and time of a Unix second, or none when the C library
// cannot represent it. Thread-safe.
[[nodiscard]] std::optional<LocalDateTime> local_date_time(std::int64_t unix_seconds);

// The first instant (Unix seconds) whose local date and time is `date` at
// 00:00:00: of two such instants (a clock set back over midnight) the
// earlier; none when midnight does not exist that day (skipped by a clock
// change) or cannot be represented. Thread-safe.
[[nodiscard]] std::optional<std::int64_t> local_midnight(const CivilDate& date);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
[[nodiscard]] std::int64_t days_from_civil(const CivilDate& date);
[[nodiscard]] CivilDate civil_from_days(std::int64_t days);

// 0 = Sunday .. 6 = Saturday.
[[nodiscard]] int weekday(const CivilDate& date);

}  // namespace taviscor::platform
