/*
 * These helpers serve the audit lists and the day-based figures: they turn filter input into SQL
 * conditions with bound values, build an audit's one-line title, rank threat levels and convert
 * between Unix milliseconds and local calendar days. Filter texts pass one trimming rule before
 * they reach a query, so blank input means no filter. The time functions floor milliseconds to
 * seconds before asking the platform for local time, and use fixed values when it gives no answer.
 */
#include "taviscor/store/views/audit_lists.hpp"

#include <fmt/format.h>

#include "taviscor/common/unicode_text.hpp"

namespace taviscor::store::views {
namespace {

constexpr std::size_t kTitleMaxChars = 72;
constexpr std::size_t kTitleCutChars = 71;

// Plain division rounds toward zero, which would move times before 1970 into the next second: for
// -1 and 1000 the quotient is 0 and the remainder -1, so the result is -1. This holds for positive
// divisors only.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

void push_text_filter(QueryBuilder& query, std::string_view column, const std::optional<std::string>& value) {
  const auto text = audit_filter_text(value);
  if (!text) return;
  query.push(fmt::format(" AND {} = ?", column), std::string(*text));
}

}  // namespace

// The result is a view into `value`, so the optional passed in must outlive it.
std::optional<std::string_view> audit_filter_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = common::trim_unicode_view(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Appends only " AND ..." terms, so the query must already have a WHERE clause. The time range is
// half open: with 1000 and 2000, an audit at 1000 matches and one at 2000 does not.
void push_audit_filters(QueryBuilder& query, const inputs::AuditPageFilters& filters,
                        const AuditFilterColumns& columns) {
  push_text_filter(query, columns.app_key, filters.app_name);
  push_text_filter(query, columns.host_key, filters.host);
  push_text_filter(query, columns.audit_type, filters.audit_type);
  push_text_filter(query, columns.decision, filters.decision);
  if (filters.from_timestamp_ms)
    query.push(fmt::format(" AND {} >= ?", columns.start_ts), *filters.from_timestamp_ms);
  if (filters.to_timestamp_ms)
    query.push(fmt::format(" AND {} < ?", columns.start_ts), *filters.to_timestamp_ms);
}

std::string capitalize_ascii_first(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string build_audit_title(std::string_view audit_type, const std::optional<std::string>& input_text,
                              const std::optional<std::string>& output_text, std::string_view app_name,
                              std::string_view host) {
  // Presence alone picks the text: a blank input text is taken and the
  // output text is then not looked at.
  const std::optional<std::string>& taken = input_text ? input_text : output_text;
  if (taken) {
    const std::string_view trimmed = common::trim_unicode_view(*taken);
    if (!trimmed.empty()) {
      // Only the head of a long text is copied.
      const auto head = common::utf8_prefix(trimmed, kTitleMaxChars + 1);
      std::string line(trimmed.substr(0, head.bytes));
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      // The trimmed text begins and ends with characters that are not
      // white space, so trimming again after the replacement changes nothing.
      if (!head.truncated && !common::utf8_prefix(line, kTitleMaxChars).truncated) return line;
      // A text of 72 characters stays whole; one of 73 is cut to 71 and gets three dots. The cut
      // goes through utf8_prefix so that it falls between characters.
      return line.substr(0, common::utf8_prefix(line, kTitleCutChars).bytes) + "...";
    }
  }
  return fmt::format("{} via {} to {}", capitalize_ascii_first(audit_type), app_name, host);
}

std::uint8_t threat_level_rank(std::string_view threat_level) {
  std::string lower(threat_level);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "low") return 1;
  if (lower == "medium") return 2;
  if (lower == "high") return 3;
  return 0;
}

// A time on the local date of `now_ms` shows hour and minute only; another date is put before it
// as day and month.
std::string recent_audit_time_label(std::int64_t ts_ms, std::int64_t now_ms) {
  const auto local = platform::local_date_time(floor_div(ts_ms, 1000));
  if (!local) return "00:00";
  const auto today = platform::local_date_time(floor_div(now_ms, 1000));
  if (today && today->date == local->date) return fmt::format("{:02}:{:02}", local->hour, local->minute);
  return fmt::format("{:02}.{:02}. {:02}:{:02}", local->date.day, local->date.month, local->hour,
                     local->minute);
}

std::int64_t local_day_start_ms(const platform::CivilDate& date) {
  const auto seconds = platform::local_midnight(date);
  // The bounds keep the multiplication below from overflowing. A day without a local midnight also
  // gives 0, the epoch, so a count from there reaches back to 1970.
  if (!seconds || *seconds > INT64_MAX / 1000 || *seconds < INT64_MIN / 1000) return 0;
  return *seconds * 1000;
}

platform::CivilDate local_date_of(std::int64_t unix_ms) {
  const auto local = platform::local_date_time(floor_div(unix_ms, 1000));
  return local ? local->date : platform::CivilDate{};
}

std::int64_t today_start_ms(std::int64_t now_ms) { return local_day_start_ms(local_date_of(now_ms)); }

}  // namespace taviscor::store::views
