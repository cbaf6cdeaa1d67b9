#include "taviscor/platform/local_calendar.hpp"

#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <map>
#include <string>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/platform/process_env.hpp"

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

// What makes the C library read the zone again when mktime calls tzset: a
// TZ of another value, or, without TZ, a zone file of another identity.
// Every part of it is compared, so the zone a kept answer was found in is
// the one the C library would use now.
struct ZoneIdentity {
  std::optional<std::string> tz;
  bool file_found = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  long modified_ns = 0;
  bool operator==(const ZoneIdentity&) const = default;
};

ZoneIdentity current_zone() {
  ZoneIdentity zone;
  zone.tz = get_env("TZ");
  if (zone.tz) return zone;
  struct stat file{};
  if (::stat("/etc/localtime", &file) == 0) {
    zone.file_found = true;
    zone.device = file.st_dev;
    zone.inode = file.st_ino;
    zone.size = file.st_size;
    zone.modified_s = file.st_mtim.tv_sec;
    zone.modified_ns = file.st_mtim.tv_nsec;
  }
  return zone;
}

std::optional<std::int64_t> find_local_midnight(const CivilDate& date) {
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

// The midnights found so far in one zone. Pages ask for the same few dates
// on every poll, from many threads at once, and each mktime takes the C
// library's one time-zone lock several times (and looks at the zone file):
// found afresh, the seven days of a chart queued the pollers on that lock.
struct MidnightMemo {
  common::Mutex mutex;
  ZoneIdentity zone TAVISCOR_GUARDED_BY(mutex);
  std::map<std::int64_t, std::optional<std::int64_t>> by_day TAVISCOR_GUARDED_BY(mutex);
};

constexpr std::size_t kRememberedDays = 64;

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
  static MidnightMemo memo;
  const ZoneIdentity zone = current_zone();
  const std::int64_t day = days_from_civil(date);
  {
    common::MutexLock lock(memo.mutex);
    if (memo.zone == zone) {
      if (const auto found = memo.by_day.find(day); found != memo.by_day.end()) return found->second;
    }
  }
  // Found outside the lock: mktime may read the zone anew, and a caller of
  // another date need not wait for it. An answer is kept only when the zone
  // is still the one it was found in.
  const std::optional<std::int64_t> midnight = find_local_midnight(date);
  common::MutexLock lock(memo.mutex);
  if (memo.zone != zone) {
    memo.zone = zone;
    memo.by_day.clear();
  }
  if (current_zone() == zone) {
    if (memo.by_day.size() >= kRememberedDays) memo.by_day.erase(memo.by_day.begin());
    memo.by_day.emplace(day, midnight);
  }
  return midnight;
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
