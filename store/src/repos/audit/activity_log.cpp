#include "taviscor/store/repos/activity_log.hpp"

#include <ctime>

#include <fmt/format.h>

#include "audit_steps.hpp"
#include "maintenance_internal.hpp"
#include "taviscor/common/canonical_json.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/audit_meta.hpp"

namespace taviscor::store {
namespace {

// The columns are the record's own (its table holds their expressions).
const std::string& list_sql() {
  static const std::string sql = "SELECT " + select_list<ActivityLogListRow>() +
                                 " FROM audits a JOIN audit_trails t ON t.id = a.trail_id "
                                 "LEFT JOIN audit_results r ON r.id = a.result_id "
                                 "LEFT JOIN audit_content c ON c.audit_id = a.id "
                                 "LEFT JOIN metrics m ON m.audit_id = a.id "
                                 "LEFT JOIN feedback f ON f.audit_id = a.id "
                                 "LEFT JOIN registries app ON app.id = t.app_id AND app.kind = 'app' "
                                 "LEFT JOIN registries host ON host.id = t.host_id AND host.kind = 'host' "
                                 "ORDER BY a.start_ts DESC LIMIT ?1 OFFSET ?2";
  return sql;
}

// Children before parents, so the foreign keys hold after every step.
constexpr std::string_view kClearedTables[] = {
    "feedback", "audit_content", "metrics", "audits", "audit_results", "audit_trails",
};

// Years that strftime's %Y would write without a sign or padding.
std::string year_text(long long year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04d}", year);
  return fmt::format("{}{:04d}", year < 0 ? '-' : '+', year < 0 ? -year : year);
}

}  // namespace

ActivityLog activity_log_from_row(const ActivityLogListRow& row) {
  ActivityMeta meta = extract_activity_meta(row.result_meta_json, row.feedback_user_decision);
  ActivityLog log;
  log.request_id = row.audit_id;
  log.request_type = row.audit_type;
  log.action = row.action;
  log.source_application = row.source_application;
  log.destination_host = row.destination_host;
  log.processing_time = row.total_latency_ms ? fmt::format("{}ms", *row.total_latency_ms) : "0ms";
  log.timestamp = unix_ms_to_local_string(row.timestamp_ms);
  log.threat_level = row.threat_level;
  log.confidence = std::move(meta.confidence);
  log.original_content = row.original_content;
  log.audit_data = std::move(meta.audit_data);
  log.translated_content = row.translated_content;
  log.user_decision = std::move(meta.user_decision);
  return log;
}

std::string activity_log_json(const ActivityLog& log) { return record_json(log); }

std::string activity_logs_json(const std::vector<ActivityLog>& logs) { return record_json(logs); }

std::string unix_ms_to_local_string(std::int64_t unix_ms) {
  // Floor division: an instant before 1970 still has non-negative millis.
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  // time_t arithmetic directly: the platform's formatter goes through
  // nanosecond time points, which end in 2262.
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return "1970-01-01 00:00:00";
  std::string out = fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year_text(1900LL + parts.tm_year),
                                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (millis != 0) out += fmt::format(".{:03d}", millis);
  return out;
}

Result<std::vector<ActivityLog>> AuditRepo::list_activity_logs(std::int64_t limit,
                                                               std::int64_t offset) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(auto rows, connection->query_all<ActivityLogListRow>(
                                           list_sql(), read_row<ActivityLogListRow>, limit, offset));
  std::vector<ActivityLog> logs;
  logs.reserve(rows.size());
  for (const auto& row : rows) logs.push_back(activity_log_from_row(row));
  return logs;
}

Result<std::optional<AuditDetailView>> AuditRepo::get_audit_detail(std::string_view audit_id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto audit, get_audit(audit_id));
  if (!audit) return std::optional<AuditDetailView>();
  TAVISCOR_ASSIGN_OR_RETURN(auto trail, get_trail(audit->trail_id));
  if (!trail) return std::unexpected(StoreError::database("audit trail must exist for stored audit"));
  AuditDetailView view{.trail = std::move(*trail), .audit = std::move(*audit)};
  if (view.audit.result_id) {
    TAVISCOR_ASSIGN_OR_RETURN(view.result, get_result(*view.audit.result_id));
  }
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(view.content, audit_steps::select_content(*connection, view.audit.id));
  TAVISCOR_ASSIGN_OR_RETURN(view.metrics, audit_steps::select_metrics(*connection, view.audit.id));
  TAVISCOR_ASSIGN_OR_RETURN(view.feedback, audit_steps::select_feedback(*connection, view.audit.id));
  return std::optional<AuditDetailView>(std::move(view));
}

Result<std::optional<ActivityLog>> AuditRepo::get_activity_log(std::string_view request_id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto detail, get_audit_detail(request_id));
  if (!detail) return std::optional<ActivityLog>();
  TAVISCOR_ASSIGN_OR_RETURN(auto app, get_registry_key(detail->trail.app_id, "app"));
  TAVISCOR_ASSIGN_OR_RETURN(auto host, get_registry_key(detail->trail.host_id, "host"));
  // The same row the list query gives for this audit, so both views agree.
  ActivityLogListRow row{
      .audit_id = detail->audit.id,
      .audit_type = detail->audit.audit_type,
      .action = detail->result ? detail->result->action : "allow",
      .source_application = app.value_or("Unknown"),
      .destination_host = host.value_or("Unknown"),
      .total_latency_ms = detail->metrics ? detail->metrics->total_latency_ms : std::nullopt,
      .timestamp_ms = detail->audit.start_ts,
      .threat_level = detail->result ? detail->result->threat_level : "low",
      .original_content = detail->content ? detail->content->input_text : std::nullopt,
      .translated_content = detail->content ? detail->content->output_text : std::nullopt,
      .feedback_user_decision =
          detail->feedback ? std::optional(detail->feedback->user_action) : std::nullopt,
      .result_meta_json = detail->result ? detail->result->meta_json : std::nullopt,
  };
  return std::optional<ActivityLog>(activity_log_from_row(row));
}

Result<std::vector<DeletedRows>> AuditRepo::clear_activity_logs() const {
  return delete_all_rows_in_one_transaction(store_, kClearedTables);
}

}  // namespace taviscor::store
