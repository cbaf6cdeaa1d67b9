#pragma once

// The flat activity-log view of one stored audit, as the log commands show
// it, and its JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/store/models.hpp"

namespace taviscor::store {

struct ActivityLog {
  std::string request_id;          // the audit's id
  std::string request_type;        // its audit_type
  std::string action;              // the result's action, "allow" without one
  std::string source_application;  // the trail's app key, "Unknown" without one
  std::string destination_host;    // the trail's host key, "Unknown" without one
  std::string processing_time;     // total latency + "ms", "0ms" without one
  std::string timestamp;           // start time as local date-time text
  std::string threat_level;        // the result's threat level, "low" without one
  std::string confidence;          // from the result's metadata, "0.00" without one
  std::optional<std::string> original_content;
  std::optional<std::string> audit_data;
  std::optional<std::string> translated_content;
  std::optional<std::string> user_decision;  // feedback, else the metadata's

  bool operator==(const ActivityLog&) const = default;
};
// Its JSON keys.
template <>
struct RowColumns<ActivityLog> {
  static constexpr std::tuple columns{
      Column{"request_id", &ActivityLog::request_id},
      Column{"request_type", &ActivityLog::request_type},
      Column{"action", &ActivityLog::action},
      Column{"source_application", &ActivityLog::source_application},
      Column{"destination_host", &ActivityLog::destination_host},
      Column{"processing_time", &ActivityLog::processing_time},
      Column{"timestamp", &ActivityLog::timestamp},
      Column{"threat_level", &ActivityLog::threat_level},
      Column{"confidence", &ActivityLog::confidence},
      Column{"original_content", &ActivityLog::original_content},
      Column{"audit_data", &ActivityLog::audit_data},
      Column{"translated_content", &ActivityLog::translated_content},
      Column{"user_decision", &ActivityLog::user_decision},
  };
};

// The view of one list-query row. Cannot fail.
[[nodiscard]] ActivityLog activity_log_from_row(const ActivityLogListRow& row);

// A compact JSON object with the members in declared order: the first nine
// strings, the last four a string or null.
[[nodiscard]] std::string activity_log_json(const ActivityLog& log);
// A JSON array of such objects, in list order.
[[nodiscard]] std::string activity_logs_json(const std::vector<ActivityLog>& logs);

// Unix ms as local "YYYY-MM-DD HH:MM:SS", with ".mmm" when the milliseconds
// are not zero, without a zone offset (the process's TZ). Years outside
// 0..9999 carry their sign and at least four digits; an instant the C
// library cannot convert gives "1970-01-01 00:00:00". Thread-safe.
[[nodiscard]] std::string unix_ms_to_local_string(std::int64_t unix_ms);

}  // namespace taviscor::store
