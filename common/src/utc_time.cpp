/*
 * Formats system clock times as UTC text in two RFC 3339 styles. Both split the time once through
 * utc_fields, print date and time to the second, then add their own fraction and zone suffix.
 */
#include "taviscor/common/utc_time.hpp"

#include <cstdio>

namespace taviscor::common {
namespace {

// "YYYY-MM-DDTHH:MM:SS" of `fields`.
std::string date_and_time(const UtcFields& fields) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lld", static_cast<int>(fields.date.year()),
                static_cast<unsigned>(fields.date.month()), static_cast<unsigned>(fields.date.day()),
                static_cast<long>(fields.time.hours().count()),
                static_cast<long>(fields.time.minutes().count()),
                static_cast<long long>(fields.time.seconds().count()));
  return text;
}

}  // namespace

UtcFields utc_fields(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  // floor, unlike duration_cast, rounds down before 1970 as well, so the remainder is never
  // negative: 1 ms before the epoch becomes second -1 plus 999,000,000 ns, which prints as
  // 23:59:59.999 on 1969-12-31.
  const auto whole = floor<seconds>(since_epoch);
  const auto day = floor<days>(whole);
  return UtcFields{year_month_day(sys_days(day)), hh_mm_ss<seconds>(whole - day),
                   (since_epoch - whole).count()};
}

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time) {
  const UtcFields fields = utc_fields(time);
  char fraction[24];  // room for any long long, so the compiler sees no truncation
  // Integer division cuts and does not round, so 999,999,999 ns gives .999 and never carries into
  // the seconds.
  std::snprintf(fraction, sizeof fraction, ".%03lldZ", static_cast<long long>(fields.nanos / 1'000'000));
  return date_and_time(fields) + fraction;
}

std::string rfc3339_utc_shortest(std::chrono::system_clock::time_point time) {
  const UtcFields fields = utc_fields(time);
  std::string out = date_and_time(fields);
  if (fields.nanos != 0) {
    char fraction[24];  // room for any long long, so the compiler sees no truncation
    // Digits come in groups of three, and the coarsest exact group wins: 500,000,000 ns gives
    // .500, 1,000 ns gives .000001 and 1,500 ns gives .000001500. A whole second has no fraction
    // at all.
    if (fields.nanos % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(fields.nanos / 1'000'000));
    } else if (fields.nanos % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(fields.nanos / 1'000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(fields.nanos));
    }
    out += fraction;
  }
  return out + "+00:00";
}

}  // namespace taviscor::common
