#include "taviscor/platform/local_calendar.hpp"

#include <ctime>
#include <limits>

namespace taviscor::platform {
namespace {

std::optional<std::tm> broken_down(std::int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return std::nullopt;
  return parts;
}

bool is_midnight_of(std::int64_t unix_seconds, const CivilDate& date) {
  const auto local = local_date_time(unix_seconds);
  return local && local->date == date && local->hour == 0 && local->minute == 0 && local->second == 0;
}

}  // namespace

std::optional<LocalDateTime> local_date_time(std::int64_t unix_seconds) {
  const auto parts = broken_down(unix_seconds);
  if (!parts) return std::nullopt;
  return LocalDateTime{
      CivilDate{static_cast<std::int64_t>(parts->tm_year) + 1900, parts->tm_mon + 1, parts->tm_mday},
      parts->tm_hour, parts->tm_min, parts->tm_sec};
}

std::optional<std::int64_t> local_midnight(const CivilDate& date) {
  if (date.year - 1900 < std::numeric_limits<int>::min() ||
      date.year - 1900 > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  // mktime resolves 00:00:00 once as standard time and once as daylight
  // time; each answer counts only when it reads back as that very midnight.
  std::optional<std::int64_t> earliest;
  for (const int dst : {0, 1, -1}) {
    std::tm parts{};
    parts.tm_year = static_cast<int>(date.year - 1900);
    parts.tm_mon = date.month - 1;
    parts.tm_mday = date.day;
    parts.tm_isdst = dst;
    const std::time_t t = std::mktime(&parts);
    const auto seconds = static_cast<std::int64_t>(t);
    if (!is_midnight_of(seconds, date)) continue;
    if (!earliest || seconds < *earliest) earliest = seconds;
  }
  return earliest;
}

// Day counts over 400-year eras of the proleptic Gregorian calendar, with
// the year taken to start in March so that leap days fall last.
std::int64_t days_from_civil(const CivilDate& date) {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = date.month;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int weekday(const CivilDate& date) {
  const std::int64_t days = days_from_civil(date);
  return static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
}

}  // namespace taviscor::platform
