#pragma once

// Building blocks of every audit list: the list filters, the one-line audit
// title, the ranking of threat levels, the short time label of recent audits
// and local midnights as Unix milliseconds. Pure functions; thread-safe
// (local time through the process's TZ).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/platform/local_calendar.hpp"

namespace taviscor::store {

namespace inputs {

// Filters of an audit list. An absent filter, or a text filter that is empty
// after trimming Unicode white space, restricts nothing.
struct AuditPageFilters {
  std::optional<std::string> app_name;  // trail's app key equals the trimmed text
  std::optional<std::string> host;      // trail's host key equals the trimmed text
  std::optional<std::string> audit_type;
  std::optional<std::string> decision;            // an audit without result counts as "allow"
  std::optional<std::int64_t> from_timestamp_ms;  // start at or after (inclusive)
  std::optional<std::int64_t> to_timestamp_ms;    // start before (exclusive)
  bool operator==(const AuditPageFilters&) const = default;
};

}  // namespace inputs

namespace views {

// A query text under construction with its parameters, bound in order to
// its "?" placeholders. Outside values only ever enter `params`.
struct QueryBuilder {
  using Value = std::variant<std::int64_t, std::string>;
  std::string sql;
  std::vector<Value> params;

  void push(std::string_view text, Value value) {
    sql += text;
    params.push_back(std::move(value));
  }
};

// The expressions the filters compare, by default over the audit list's
// joins; queries over the audit totals compare their own columns.
struct AuditFilterColumns {
  std::string_view app_key = "ap.key";
  std::string_view host_key = "h.key";
  std::string_view audit_type = "a.audit_type";
  std::string_view decision = "COALESCE(r.action, 'allow')";
  std::string_view start_ts = "a.start_ts";
};

// Appends the filters' conditions to `query`, whose text ends in
// "WHERE 1=1": app, host, type, decision, from, to, each as
// " AND <column> = ?" (or >= / <) with its bound value.
void push_audit_filters(QueryBuilder& query, const inputs::AuditPageFilters& filters,
                        const AuditFilterColumns& columns = {});
// The filter's text as it is compared (trimmed); none when it restricts
// nothing.
[[nodiscard]] std::optional<std::string_view> audit_filter_text(const std::optional<std::string>& value);

// The one-line title of an exchange: its input text, else its output text,
// on one line and cut to 72 characters; without text, "<Type> via <app> to
// <host>".
[[nodiscard]] std::string build_audit_title(std::string_view audit_type,
                                            const std::optional<std::string>& input_text,
                                            const std::optional<std::string>& output_text,
                                            std::string_view app_name, std::string_view host);

// "low" 1, "medium" 2, "high" 3 in any ASCII letter case; every other text 0.
[[nodiscard]] std::uint8_t threat_level_rank(std::string_view threat_level);

// "%H:%M" when `ts_ms` falls on the local date of `now_ms`, else
// "%d.%m. %H:%M"; "00:00" when it cannot be represented.
[[nodiscard]] std::string recent_audit_time_label(std::int64_t ts_ms, std::int64_t now_ms);

// Local midnight of `date` in Unix ms: the earlier of two, 0 when midnight
// does not exist that day or cannot be represented.
[[nodiscard]] std::int64_t local_day_start_ms(const platform::CivilDate& date);
// The local midnight of the day of `now_ms`.
[[nodiscard]] std::int64_t today_start_ms(std::int64_t now_ms);
// The local date of `unix_ms` (1970-01-01 when it cannot be represented).
[[nodiscard]] platform::CivilDate local_date_of(std::int64_t unix_ms);

// Capitalises the first character when it is an ASCII lower-case letter.
[[nodiscard]] std::string capitalize_ascii_first(std::string_view text);

}  // namespace views
}  // namespace taviscor::store
