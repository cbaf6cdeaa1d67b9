/*
 * Turns database result rows into typed structs, and builds the matching SELECT column text, from
 * compile-time tables of column names and member pointers. Two templates do the work for the
 * records here; a record adds only its fields, a RowColumns specialization and a named reference
 * to its reader. select_list gives the text for a query, and read_row then finds the values in a
 * result row by those same names. write_record_json takes its keys from the same tables, so
 * renaming a column there also renames a JSON key. A member without a table entry still compiles,
 * but is neither selected, read nor written.
 */
#pragma once

// Plain records of the store's rows, and how each is read from a result row.
//
// Each record has one column table (`RowColumns<Record>`, columns.hpp): the
// result column of each field, and where a query reads it through an
// expression, that expression. The one reader `read_row<Record>` and the
// select list `select_list<Record>()` both come from it, so a query and its
// reader cannot disagree.
//
// Every field is read from the result column of its own name (any column
// order) with a strict storage-type check: text fields take TEXT, integer
// fields INTEGER, float fields REAL; optional fields also NULL. A missing
// column, a NULL where a value is required, or another storage type fails the
// record with StoreError::Database, and a list read through `read_all` fails
// as a whole. Flags stored as INTEGER (`triggered`, `enabled`) stay 64-bit
// integers. Times are Unix milliseconds unless a field says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "taviscor/store/columns.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store {

// The record of the current row, every field read by its column table.
template <typename Record>
[[nodiscard]] Result<Record> read_row(const Row& row) {
  // Value-initialized because the records give their numbers no default: a member missing from the
  // table then holds 0, empty or nullopt and not an indeterminate value.
  Record out{};
  // Holds the error of the first column that fails in table order; later columns are not read once
  // it is set, so it is never overwritten.
  std::optional<StoreError> failed;
  // A generic lambda, since the columns differ in their Field type and each call needs its own
  // instance.
  const auto read_field = [&](const auto& column) {
    // The fold below cannot be broken out of, so this check is the early exit: the remaining calls
    // still happen but do nothing.
    if (failed) return;
    using Field = std::remove_cvref_t<decltype(out.*(column.member))>;
    // The member's own type picks the conversion, with the reference that decltype yields stripped
    // off first. Changing a member from std::string to std::optional<std::string> is therefore
    // enough to let its column be NULL; the table entry stays as it is.
    auto value = row.template get<Field>(column.name);
    if (!value) {
      failed = std::move(value).error();
    } else {
      // The value is moved into place, so long texts are not copied a second time. Fields filled
      // before a failure do not matter, as the record is then dropped.
      out.*(column.member) = std::move(*value);
    }
  };
  // A comma fold runs left to right, which makes the table order the order of reading and so
  // decides which error is reported when several columns are bad.
  std::apply([&](const auto&... column) { (read_field(column), ...); }, RowColumns<Record>::columns);
  // The caller gets either a complete record or an error, never a partly filled one.
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// The select list of a record: its columns in table order, an expression
// as "expression AS name".
template <typename Record>
[[nodiscard]] const std::string& select_list() {
  // Built on the first call for a given Record and kept until the program ends, so callers may
  // hold the returned reference. C++ makes the initialization of a local static run once even when
  // threads race to it.
  static const std::string list = [] {
    std::string text;
    const auto add = [&](const auto& column) {
      // The separator goes in front of every entry but the first, so there is none at the end:
      // PolicyDefaultRow gives "request_kind, effect, updated_at".
      if (!text.empty()) text += ", ";
      // An expression needs the alias because read_row looks the value up by the column's name.
      // For SettingRow the list ends with "CAST(updated_at AS TEXT) AS updated_at"; without the
      // alias the name of that result column would be up to SQLite.
      if (!column.expression.empty()) {
        text += column.expression;
        text += " AS ";
      }
      // Reached on both paths: as the alias after an expression, or alone as a plain column name.
      text += column.name;
    };
    // Walks the same tuple as read_row, so a new table entry is selected and read without any
    // change to either function.
    std::apply([&](const auto&... column) { (add(column), ...); }, RowColumns<Record>::columns);
    return text;
  }();
  return list;
}

// Table `signals`.
struct SignalRow {
  std::string id;
  // This and live_id are separate optionals; nothing here requires that one of them is set.
  std::optional<std::string> audit_id;
  std::optional<std::string> live_id;
  std::optional<std::int64_t> legacy_row_id;
  std::string detector;
  std::string gate;
  // The strict check applies to whole numbers too: a value stored as INTEGER 1 fails, while REAL
  // 1.0 is read.
  std::optional<double> score;
  // As an integer it is written to JSON as a number, not as true or false. A value other than 0 or
  // 1 is read without complaint.
  std::int64_t triggered;
  std::int64_t created_at;
  // JSON kept as plain text: it is not parsed on reading, so malformed text is not noticed here.
  // write_record_json writes it as an escaped string, not as a nested object; the other _json
  // members behave alike.
  std::optional<std::string> meta_json;
};
// The primary template is only declared, so using read_row or select_list with a record that has
// no such specialization does not compile.
template <>
struct RowColumns<SignalRow> {
  // A tuple and not an array, because the entries have different types, such as Column<SignalRow,
  // std::string> and Column<SignalRow, std::int64_t>, deduced from the member pointers.
  static constexpr std::tuple columns{
      Column{"id", &SignalRow::id},
      Column{"audit_id", &SignalRow::audit_id},
      Column{"live_id", &SignalRow::live_id},
      Column{"legacy_row_id", &SignalRow::legacy_row_id},
      Column{"detector", &SignalRow::detector},
      Column{"gate", &SignalRow::gate},
      Column{"score", &SignalRow::score},
      Column{"triggered", &SignalRow::triggered},
      Column{"created_at", &SignalRow::created_at},
      Column{"meta_json", &SignalRow::meta_json},
  };
};
// A reference to the one template instance, callable as read_signal_row(row) and usable where a
// plain function is expected. It has to follow the specialization above, since naming
// read_row<SignalRow> here instantiates a body that uses the table.
inline constexpr auto& read_signal_row = read_row<SignalRow>;

// Table `live_monitoring`.
struct LiveMonitoringRow {
  std::string id;
  std::optional<std::string> trail_id;
  std::string external_flow_id;
  std::optional<std::string> chat_id;
  std::string app_id;
  std::string host_id;
  std::optional<std::string> path;
  std::string phase;
  std::string status;
  std::string current_signal;
  // NULL becomes nullopt and stays distinct from a stored score of 0.0; in JSON the two are null
  // and a number.
  std::optional<double> highest_risk_score;
  std::int64_t updated_at;
};
template <>
struct RowColumns<LiveMonitoringRow> {
  // The compiler checks only that each member exists and belongs to this record, not that it fits
  // the name beside it. Exchanging &LiveMonitoringRow::app_id and &LiveMonitoringRow::host_id
  // would still compile and silently swap the two values, as both are strings.
  static constexpr std::tuple columns{
      Column{"id", &LiveMonitoringRow::id},
      Column{"trail_id", &LiveMonitoringRow::trail_id},
      Column{"external_flow_id", &LiveMonitoringRow::external_flow_id},
      Column{"chat_id", &LiveMonitoringRow::chat_id},
      Column{"app_id", &LiveMonitoringRow::app_id},
      Column{"host_id", &LiveMonitoringRow::host_id},
      Column{"path", &LiveMonitoringRow::path},
      Column{"phase", &LiveMonitoringRow::phase},
      Column{"status", &LiveMonitoringRow::status},
      Column{"current_signal", &LiveMonitoringRow::current_signal},
      Column{"highest_risk_score", &LiveMonitoringRow::highest_risk_score},
      Column{"updated_at", &LiveMonitoringRow::updated_at},
  };
};
inline constexpr auto& read_live_monitoring_row = read_row<LiveMonitoringRow>;

// Table `registries`.
struct RegistryRow {
  std::string id;
  std::string kind;
  std::string key;
  // From here to metadata_json the columns may be NULL; the id, kind, key and both times must be
  // present or the row is rejected.
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> vendor;
  std::optional<std::string> category;
  std::optional<std::string> metadata_json;
  std::int64_t created_at;
  std::int64_t updated_at;
};
template <>
struct RowColumns<RegistryRow> {
  static constexpr std::tuple columns{
      Column{"id", &RegistryRow::id},
      Column{"kind", &RegistryRow::kind},
      Column{"key", &RegistryRow::key},
      Column{"display_name", &RegistryRow::display_name},
      Column{"description", &RegistryRow::description},
      Column{"vendor", &RegistryRow::vendor},
      Column{"category", &RegistryRow::category},
      Column{"metadata_json", &RegistryRow::metadata_json},
      Column{"created_at", &RegistryRow::created_at},
      Column{"updated_at", &RegistryRow::updated_at},
  };
};
inline constexpr auto& read_registry_row = read_row<RegistryRow>;

// Table `live_events`.
struct LiveEventRow {
  std::string id;
  std::string live_id;
  // Optional in this record and in SignalRow, so code using it has to handle a row that carries no
  // such number.
  std::optional<std::int64_t> legacy_row_id;
  std::string event_type;
  std::string signal_type;
  std::int64_t timestamp;
  std::string data_json;
  // A double, unlike the integer latencies of MetricRow, so the column must hold REAL; an integer
  // value there fails the row.
  std::optional<double> latency_ms;
};
template <>
struct RowColumns<LiveEventRow> {
  static constexpr std::tuple columns{
      Column{"id", &LiveEventRow::id},
      Column{"live_id", &LiveEventRow::live_id},
      Column{"legacy_row_id", &LiveEventRow::legacy_row_id},
      Column{"event_type", &LiveEventRow::event_type},
      Column{"signal_type", &LiveEventRow::signal_type},
      Column{"timestamp", &LiveEventRow::timestamp},
      Column{"data_json", &LiveEventRow::data_json},
      Column{"latency_ms", &LiveEventRow::latency_ms},
  };
};
inline constexpr auto& read_live_event_row = read_row<LiveEventRow>;

// Table `audit_results`.
struct AuditResultRow {
  std::string id;
  std::string action;
  std::string threat_level;
  // The only member that may be NULL here; action and threat_level have no fallback in this
  // record, unlike in ActivityLogListRow.
  std::optional<std::string> meta_json;
  std::int64_t created_at;
};
template <>
struct RowColumns<AuditResultRow> {
  static constexpr std::tuple columns{
      Column{"id", &AuditResultRow::id},
      Column{"action", &AuditResultRow::action},
      Column{"threat_level", &AuditResultRow::threat_level},
      Column{"meta_json", &AuditResultRow::meta_json},
      Column{"created_at", &AuditResultRow::created_at},
  };
};
inline constexpr auto& read_audit_result_row = read_row<AuditResultRow>;

// Table `audit_content`.
struct AuditContentRow {
  // The record has no id of its own, and this is the one value that must be present: a row with
  // all four texts NULL is still read.
  std::string audit_id;
  std::optional<std::string> input_text;
  std::optional<std::string> output_text;
  std::optional<std::string> input_meta_json;
  std::optional<std::string> output_meta_json;
};
template <>
struct RowColumns<AuditContentRow> {
  static constexpr std::tuple columns{
      Column{"audit_id", &AuditContentRow::audit_id},
      Column{"input_text", &AuditContentRow::input_text},
      Column{"output_text", &AuditContentRow::output_text},
      Column{"input_meta_json", &AuditContentRow::input_meta_json},
      Column{"output_meta_json", &AuditContentRow::output_meta_json},
  };
};
inline constexpr auto& read_audit_content_row = read_row<AuditContentRow>;

// Table `metrics`.
struct MetricRow {
  std::string id;
  std::string audit_id;
  // The three latencies are read independently. The total is not worked out from the other two,
  // and any of them may be missing while the others are set.
  std::optional<std::int64_t> detection_latency_ms;
  std::optional<std::int64_t> model_latency_ms;
  std::optional<std::int64_t> total_latency_ms;
};
template <>
struct RowColumns<MetricRow> {
  static constexpr std::tuple columns{
      Column{"id", &MetricRow::id},
      Column{"audit_id", &MetricRow::audit_id},
      Column{"detection_latency_ms", &MetricRow::detection_latency_ms},
      Column{"model_latency_ms", &MetricRow::model_latency_ms},
      Column{"total_latency_ms", &MetricRow::total_latency_ms},
  };
};
inline constexpr auto& read_metric_row = read_row<MetricRow>;

// Table `audit_trails`.
struct AuditTrailRow {
  std::string id;
  std::optional<std::string> chat_id;
  std::string app_id;
  std::string host_id;
  std::int64_t created_at;
  // A trail without an end time, decision or score is still readable; each of the three has its
  // own nullopt, so one being set says nothing of the others.
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> final_decision;
  std::optional<double> risk_score;
};
template <>
struct RowColumns<AuditTrailRow> {
  static constexpr std::tuple columns{
      Column{"id", &AuditTrailRow::id},
      Column{"chat_id", &AuditTrailRow::chat_id},
      Column{"app_id", &AuditTrailRow::app_id},
      Column{"host_id", &AuditTrailRow::host_id},
      Column{"created_at", &AuditTrailRow::created_at},
      Column{"ended_at", &AuditTrailRow::ended_at},
      Column{"final_decision", &AuditTrailRow::final_decision},
      Column{"risk_score", &AuditTrailRow::risk_score},
  };
};
inline constexpr auto& read_audit_trail_row = read_row<AuditTrailRow>;

// Table `feedback`.
struct FeedbackRow {
  std::string id;
  std::string audit_id;
  // Required here, but the same column read through the activity list's join is the optional
  // feedback_user_decision.
  std::string user_action;
  std::optional<std::string> correct_label;
  std::int64_t created_at;
};
template <>
struct RowColumns<FeedbackRow> {
  static constexpr std::tuple columns{
      Column{"id", &FeedbackRow::id},
      Column{"audit_id", &FeedbackRow::audit_id},
      Column{"user_action", &FeedbackRow::user_action},
      Column{"correct_label", &FeedbackRow::correct_label},
      Column{"created_at", &FeedbackRow::created_at},
  };
};
inline constexpr auto& read_feedback_row = read_row<FeedbackRow>;

// Table `audits`.
struct AuditRow {
  std::string id;
  std::string trail_id;
  std::string audit_type;
  std::optional<std::string> result_id;
  std::int64_t start_ts;
  // nullopt when the column is NULL, so a duration can be computed from start_ts only after
  // checking this member.
  std::optional<std::int64_t> end_ts;
};
template <>
struct RowColumns<AuditRow> {
  static constexpr std::tuple columns{
      Column{"id", &AuditRow::id},
      Column{"trail_id", &AuditRow::trail_id},
      Column{"audit_type", &AuditRow::audit_type},
      Column{"result_id", &AuditRow::result_id},
      Column{"start_ts", &AuditRow::start_ts},
      Column{"end_ts", &AuditRow::end_ts},
  };
};
inline constexpr auto& read_audit_row = read_row<AuditRow>;

// Table `settings`; value is JSON text, updated_at the date and time text (NULL cannot be read).
struct SettingRow {
  std::string key;
  std::string value;
  std::string updated_at;
};
template <>
struct RowColumns<SettingRow> {
  // The cast makes the time pass the strict TEXT check whatever its storage: an INTEGER 1700
  // arrives as the text "1700". CAST leaves NULL as NULL, which the non-optional member then
  // refuses.
  static constexpr std::tuple columns{
      Column{"key", &SettingRow::key},
      Column{"value", &SettingRow::value},
      Column{"updated_at", &SettingRow::updated_at, "CAST(updated_at AS TEXT)"},
  };
};
inline constexpr auto& read_setting_row = read_row<SettingRow>;

// Table `policy_sets`.
struct PolicySetRow {
  std::string id;
  std::string name;
  std::int64_t priority;
  // An integer, not a bool, so that it matches the INTEGER storage check; the JSON form is a
  // number as well.
  std::int64_t enabled;
  std::string scope;
  std::int64_t created_at;
  std::int64_t updated_at;
};
template <>
struct RowColumns<PolicySetRow> {
  static constexpr std::tuple columns{
      Column{"id", &PolicySetRow::id},
      Column{"name", &PolicySetRow::name},
      Column{"priority", &PolicySetRow::priority},
      Column{"enabled", &PolicySetRow::enabled},
      Column{"scope", &PolicySetRow::scope},
      Column{"created_at", &PolicySetRow::created_at},
      Column{"updated_at", &PolicySetRow::updated_at},
  };
};
inline constexpr auto& read_policy_set_row = read_row<PolicySetRow>;

// Table `policy_rules`.
struct PolicyRuleRow {
  std::string id;
  std::string policy_set_id;
  std::int64_t priority;
  std::string effect;
  std::string match_json;
  // NULL arrives as nullopt, which differs from a condition stored as text. match_json has no such
  // absent state and must be set.
  std::optional<std::string> condition_json;
  std::int64_t created_at;
  std::int64_t updated_at;
};
template <>
struct RowColumns<PolicyRuleRow> {
  static constexpr std::tuple columns{
      Column{"id", &PolicyRuleRow::id},
      Column{"policy_set_id", &PolicyRuleRow::policy_set_id},
      Column{"priority", &PolicyRuleRow::priority},
      Column{"effect", &PolicyRuleRow::effect},
      Column{"match_json", &PolicyRuleRow::match_json},
      Column{"condition_json", &PolicyRuleRow::condition_json},
      Column{"created_at", &PolicyRuleRow::created_at},
      Column{"updated_at", &PolicyRuleRow::updated_at},
  };
};
inline constexpr auto& read_policy_rule_row = read_row<PolicyRuleRow>;

// Table `policy_defaults`.
struct PolicyDefaultRow {
  std::string request_kind;
  std::string effect;
  // An integer here, while SettingRow and PolicyDecisionRow hold a member of this name as text;
  // the three cannot be compared or sorted together without conversion.
  std::int64_t updated_at;
};
template <>
struct RowColumns<PolicyDefaultRow> {
  static constexpr std::tuple columns{
      Column{"request_kind", &PolicyDefaultRow::request_kind},
      Column{"effect", &PolicyDefaultRow::effect},
      Column{"updated_at", &PolicyDefaultRow::updated_at},
  };
};
inline constexpr auto& read_policy_default_row = read_row<PolicyDefaultRow>;

// Table `policy_decisions`; updated_at is date and time text.
struct PolicyDecisionRow {
  std::string identifier;
  std::string item_type;
  std::string decision;
  std::string updated_at;
};
template <>
struct RowColumns<PolicyDecisionRow> {
  // The order of entries is also the key order of the JSON object, and policy_decision_row_json
  // promises exactly this one, so reordering them changes that text.
  static constexpr std::tuple columns{
      Column{"identifier", &PolicyDecisionRow::identifier},
      Column{"item_type", &PolicyDecisionRow::item_type},
      Column{"decision", &PolicyDecisionRow::decision},
      Column{"updated_at", &PolicyDecisionRow::updated_at, "CAST(updated_at AS TEXT)"},
  };
};
inline constexpr auto& read_policy_decision_row = read_row<PolicyDecisionRow>;

// The legacy activity import query over `activity_logs`.
struct LegacyActivityLogRow {
  std::string request_id;
  std::string request_type;
  std::string action;
  std::string source_application;
  std::string destination_host;
  // Text, not a number, unlike the latency members of the other records; it is passed on unparsed.
  std::optional<std::string> processing_time;
  std::int64_t timestamp_ms;
  std::string threat_level;
  std::string confidence;
  std::optional<std::string> original_content;
  std::optional<std::string> audit_data;
  std::optional<std::string> translated_content;
  std::optional<std::string> user_decision;
};
template <>
struct RowColumns<LegacyActivityLogRow> {
  // For timestamp_ms, strftime('%s') yields whole Unix seconds as text, which is cast and scaled:
  // '1970-01-01 00:01:40' gives '100', then 100, then 100000. Fractions of a second are lost, so
  // the result is a multiple of 1000. A text SQLite cannot parse as a time gives NULL, which
  // passes through the cast and the product and fails the row, as the member is not optional.
  static constexpr std::tuple columns{
      Column{"request_id", &LegacyActivityLogRow::request_id},
      Column{"request_type", &LegacyActivityLogRow::request_type},
      Column{"action", &LegacyActivityLogRow::action},
      Column{"source_application", &LegacyActivityLogRow::source_application},
      Column{"destination_host", &LegacyActivityLogRow::destination_host},
      Column{"processing_time", &LegacyActivityLogRow::processing_time},
      Column{"timestamp_ms", &LegacyActivityLogRow::timestamp_ms,
             "CAST(strftime('%s', timestamp) AS INTEGER) * 1000"},
      Column{"threat_level", &LegacyActivityLogRow::threat_level},
      Column{"confidence", &LegacyActivityLogRow::confidence},
      Column{"original_content", &LegacyActivityLogRow::original_content},
      Column{"audit_data", &LegacyActivityLogRow::audit_data},
      Column{"translated_content", &LegacyActivityLogRow::translated_content},
      Column{"user_decision", &LegacyActivityLogRow::user_decision},
  };
};
inline constexpr auto& read_legacy_activity_log_row = read_row<LegacyActivityLogRow>;

// The legacy monitoring import query over `monitoring_logs` (signal_type NULL read as "").
struct LegacyMonitoringLogRow {
  // An integer id, where the other records that have an id hold it as text.
  std::int64_t id;
  std::string flow_id;
  std::int64_t timestamp_ms;
  std::string signal_type;
  std::optional<double> latency;
  std::string data;
  std::optional<std::string> app_name;
  std::optional<std::string> chat_id;
};
template <>
struct RowColumns<LegacyMonitoringLogRow> {
  // Here the timestamp is a number of seconds, not date text as in the activity import.
  // Multiplying by 1000.0 keeps the milliseconds, and the cast cuts the rest off toward zero: 12.5
  // gives 12500, and 2.0009 gives 2000. Without the cast the product would be REAL and fail the
  // INTEGER check.
  static constexpr std::tuple columns{
      Column{"id", &LegacyMonitoringLogRow::id},
      Column{"flow_id", &LegacyMonitoringLogRow::flow_id},
      Column{"timestamp_ms", &LegacyMonitoringLogRow::timestamp_ms, "CAST(timestamp * 1000.0 AS INTEGER)"},
      Column{"signal_type", &LegacyMonitoringLogRow::signal_type, "COALESCE(signal_type, '')"},
      Column{"latency", &LegacyMonitoringLogRow::latency},
      Column{"data", &LegacyMonitoringLogRow::data},
      Column{"app_name", &LegacyMonitoringLogRow::app_name},
      Column{"chat_id", &LegacyMonitoringLogRow::chat_id},
  };
};
inline constexpr auto& read_legacy_monitoring_log_row = read_row<LegacyMonitoringLogRow>;

// The activity-log list and detail queries; the expressions are over the
// list query's joins (audits a, audit_results r, audit_content c, metrics m,
// feedback f, registries app and host).
struct ActivityLogListRow {
  std::string audit_id;
  std::string audit_type;
  std::string action;
  std::string source_application;
  std::string destination_host;
  // Taken from the metrics join without a fallback, so an audit that has no metrics value shows
  // nullopt and not 0.
  std::optional<std::int64_t> total_latency_ms;
  std::int64_t timestamp_ms;
  std::string threat_level;
  std::optional<std::string> original_content;
  std::optional<std::string> translated_content;
  std::optional<std::string> feedback_user_decision;
  std::optional<std::string> result_meta_json;
};
template <>
struct RowColumns<ActivityLogListRow> {
  // The expressions name the aliases a, r, c, m, f, app and host, so a query using this select
  // list has to declare them under exactly these names. COALESCE keeps a NULL from failing a
  // required member: with r.action and r.threat_level NULL, as when an outer join finds no result
  // row, the record reads 'allow' and 'low'. A reader cannot tell such a fallback from a stored
  // value. The columns without COALESCE fill optional members, apart from those of audits itself.
  static constexpr std::tuple columns{
      Column{"audit_id", &ActivityLogListRow::audit_id, "a.id"},
      Column{"audit_type", &ActivityLogListRow::audit_type, "a.audit_type"},
      Column{"action", &ActivityLogListRow::action, "COALESCE(r.action, 'allow')"},
      Column{"source_application", &ActivityLogListRow::source_application, "COALESCE(app.key, 'Unknown')"},
      Column{"destination_host", &ActivityLogListRow::destination_host, "COALESCE(host.key, 'Unknown')"},
      Column{"total_latency_ms", &ActivityLogListRow::total_latency_ms, "m.total_latency_ms"},
      Column{"timestamp_ms", &ActivityLogListRow::timestamp_ms, "a.start_ts"},
      Column{"threat_level", &ActivityLogListRow::threat_level, "COALESCE(r.threat_level, 'low')"},
      Column{"original_content", &ActivityLogListRow::original_content, "c.input_text"},
      Column{"translated_content", &ActivityLogListRow::translated_content, "c.output_text"},
      Column{"feedback_user_decision", &ActivityLogListRow::feedback_user_decision, "f.user_action"},
      Column{"result_meta_json", &ActivityLogListRow::result_meta_json, "r.meta_json"},
  };
};
inline constexpr auto& read_activity_log_list_row = read_row<ActivityLogListRow>;

// Records of the read models' queries, read by the same rules. A page
// record that a query fills as it is carries its table beside it
// (views/records.hpp).

// Audit list rows of the audits page and recent audits.
struct AuditJoinedRow {
  std::string audit_id;
  std::string trail_id;
  std::optional<std::string> chat_id;
  std::string audit_type;
  std::int64_t start_ts;
  std::optional<std::string> input_text;
  std::optional<std::string> output_text;
  std::string app_name;
  std::string host;
  // Left as nullopt when there is no value; unlike the activity list, this record puts no default
  // such as 'allow' in its place.
  std::optional<std::string> decision;
  std::optional<std::string> risk_level;
};
template <>
struct RowColumns<AuditJoinedRow> {
  // No entry has an expression, so the names must come from the query itself: one that joins
  // tables has to alias its columns to exactly these, in whatever order.
  static constexpr std::tuple columns{
      Column{"audit_id", &AuditJoinedRow::audit_id},
      Column{"trail_id", &AuditJoinedRow::trail_id},
      Column{"chat_id", &AuditJoinedRow::chat_id},
      Column{"audit_type", &AuditJoinedRow::audit_type},
      Column{"start_ts", &AuditJoinedRow::start_ts},
      Column{"input_text", &AuditJoinedRow::input_text},
      Column{"output_text", &AuditJoinedRow::output_text},
      Column{"app_name", &AuditJoinedRow::app_name},
      Column{"host", &AuditJoinedRow::host},
      Column{"decision", &AuditJoinedRow::decision},
      Column{"risk_level", &AuditJoinedRow::risk_level},
  };
};
inline constexpr auto& read_audit_joined_row = read_row<AuditJoinedRow>;

// Blocked and approved counts per app or host.
struct EntityRatioRow {
  std::string entity_id;
  std::string label;
  // Both counts must arrive as INTEGER. COUNT gives 0 for no rows, but SUM gives NULL when it has
  // nothing to add and TOTAL gives REAL, and either of those would fail the row. No ratio is
  // computed here, so code that divides by the sum of the two has to handle 0.
  std::int64_t approved_count;
  std::int64_t blocked_count;
};
template <>
struct RowColumns<EntityRatioRow> {
  static constexpr std::tuple columns{
      Column{"entity_id", &EntityRatioRow::entity_id},
      Column{"label", &EntityRatioRow::label},
      Column{"approved_count", &EntityRatioRow::approved_count},
      Column{"blocked_count", &EntityRatioRow::blocked_count},
  };
};
inline constexpr auto& read_entity_ratio_row = read_row<EntityRatioRow>;

// Effect of the active rules per registry item.
struct ActivePolicyEffectRow {
  // All three members are required, so an item that has no effect must be left out by the query or
  // given a text; a NULL effect fails the row.
  std::string kind;
  std::string registry_key;
  std::string effect;
};
template <>
struct RowColumns<ActivePolicyEffectRow> {
  static constexpr std::tuple columns{
      Column{"kind", &ActivePolicyEffectRow::kind},
      Column{"registry_key", &ActivePolicyEffectRow::registry_key},
      Column{"effect", &ActivePolicyEffectRow::effect},
  };
};
inline constexpr auto& read_active_policy_effect_row = read_row<ActivePolicyEffectRow>;

// The compact JSON object {"identifier","item_type","decision","updated_at"}
// in that order, every member a string.
[[nodiscard]] std::string policy_decision_row_json(const PolicyDecisionRow& row);
// A JSON array of such objects, in list order.
[[nodiscard]] std::string policy_decision_rows_json(const std::vector<PolicyDecisionRow>& rows);

}  // namespace taviscor::store
