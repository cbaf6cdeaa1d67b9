#pragma once

// Plain records of the store's rows, and how each is read from a result row.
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
#include <vector>

#include "taviscor/store/error.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store {

// Table `signals`.
struct SignalRow {
  std::string id;
  std::optional<std::string> audit_id;
  std::optional<std::string> live_id;
  std::optional<std::int64_t> legacy_row_id;
  std::string detector;
  std::string gate;
  std::optional<double> score;
  std::int64_t triggered;
  std::int64_t created_at;
  std::optional<std::string> meta_json;
};
[[nodiscard]] Result<SignalRow> read_signal_row(const Row& row);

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
  std::optional<double> highest_risk_score;
  std::int64_t updated_at;
};
[[nodiscard]] Result<LiveMonitoringRow> read_live_monitoring_row(const Row& row);

// Table `registries`.
struct RegistryRow {
  std::string id;
  std::string kind;
  std::string key;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> vendor;
  std::optional<std::string> category;
  std::optional<std::string> metadata_json;
  std::int64_t created_at;
  std::int64_t updated_at;
};
[[nodiscard]] Result<RegistryRow> read_registry_row(const Row& row);

// Table `live_events`.
struct LiveEventRow {
  std::string id;
  std::string live_id;
  std::optional<std::int64_t> legacy_row_id;
  std::string event_type;
  std::string signal_type;
  std::int64_t timestamp;
  std::string data_json;
  std::optional<double> latency_ms;
};
[[nodiscard]] Result<LiveEventRow> read_live_event_row(const Row& row);

// Table `audit_results`.
struct AuditResultRow {
  std::string id;
  std::string action;
  std::string threat_level;
  std::optional<std::string> meta_json;
  std::int64_t created_at;
};
[[nodiscard]] Result<AuditResultRow> read_audit_result_row(const Row& row);

// Table `audit_content`.
struct AuditContentRow {
  std::string audit_id;
  std::optional<std::string> input_text;
  std::optional<std::string> output_text;
  std::optional<std::string> input_meta_json;
  std::optional<std::string> output_meta_json;
};
[[nodiscard]] Result<AuditContentRow> read_audit_content_row(const Row& row);

// Table `metrics`.
struct MetricRow {
  std::string id;
  std::string audit_id;
  std::optional<std::int64_t> detection_latency_ms;
  std::optional<std::int64_t> model_latency_ms;
  std::optional<std::int64_t> total_latency_ms;
};
[[nodiscard]] Result<MetricRow> read_metric_row(const Row& row);

// Table `audit_trails`.
struct AuditTrailRow {
  std::string id;
  std::optional<std::string> chat_id;
  std::string app_id;
  std::string host_id;
  std::int64_t created_at;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> final_decision;
  std::optional<double> risk_score;
};
[[nodiscard]] Result<AuditTrailRow> read_audit_trail_row(const Row& row);

// Table `feedback`.
struct FeedbackRow {
  std::string id;
  std::string audit_id;
  std::string user_action;
  std::optional<std::string> correct_label;
  std::int64_t created_at;
};
[[nodiscard]] Result<FeedbackRow> read_feedback_row(const Row& row);

// Table `audits`.
struct AuditRow {
  std::string id;
  std::string trail_id;
  std::string audit_type;
  std::optional<std::string> result_id;
  std::int64_t start_ts;
  std::optional<std::int64_t> end_ts;
};
[[nodiscard]] Result<AuditRow> read_audit_row(const Row& row);

// Table `settings`; value is JSON text, updated_at the date and time text (NULL cannot be read).
struct SettingRow {
  std::string key;
  std::string value;
  std::string updated_at;
};
[[nodiscard]] Result<SettingRow> read_setting_row(const Row& row);

// Table `policy_sets`.
struct PolicySetRow {
  std::string id;
  std::string name;
  std::int64_t priority;
  std::int64_t enabled;
  std::string scope;
  std::int64_t created_at;
  std::int64_t updated_at;
};
[[nodiscard]] Result<PolicySetRow> read_policy_set_row(const Row& row);

// Table `policy_rules`.
struct PolicyRuleRow {
  std::string id;
  std::string policy_set_id;
  std::int64_t priority;
  std::string effect;
  std::string match_json;
  std::optional<std::string> condition_json;
  std::int64_t created_at;
  std::int64_t updated_at;
};
[[nodiscard]] Result<PolicyRuleRow> read_policy_rule_row(const Row& row);

// Table `policy_defaults`.
struct PolicyDefaultRow {
  std::string request_kind;
  std::string effect;
  std::int64_t updated_at;
};
[[nodiscard]] Result<PolicyDefaultRow> read_policy_default_row(const Row& row);

// Table `policy_decisions`; updated_at is date and time text.
struct PolicyDecisionRow {
  std::string identifier;
  std::string item_type;
  std::string decision;
  std::string updated_at;
};
[[nodiscard]] Result<PolicyDecisionRow> read_policy_decision_row(const Row& row);

// The legacy activity import query over `activity_logs`.
struct LegacyActivityLogRow {
  std::string request_id;
  std::string request_type;
  std::string action;
  std::string source_application;
  std::string destination_host;
  std::optional<std::string> processing_time;
  std::int64_t timestamp_ms;
  std::string threat_level;
  std::string confidence;
  std::optional<std::string> original_content;
  std::optional<std::string> audit_data;
  std::optional<std::string> translated_content;
  std::optional<std::string> user_decision;
};
[[nodiscard]] Result<LegacyActivityLogRow> read_legacy_activity_log_row(const Row& row);

// The legacy monitoring import query over `monitoring_logs` (signal_type NULL read as "").
struct LegacyMonitoringLogRow {
  std::int64_t id;
  std::string flow_id;
  std::int64_t timestamp_ms;
  std::string signal_type;
  std::optional<double> latency;
  std::string data;
  std::optional<std::string> app_name;
  std::optional<std::string> chat_id;
};
[[nodiscard]] Result<LegacyMonitoringLogRow> read_legacy_monitoring_log_row(const Row& row);

// The activity-log list and detail queries.
struct ActivityLogListRow {
  std::string audit_id;
  std::string audit_type;
  std::string action;
  std::string source_application;
  std::string destination_host;
  std::optional<std::int64_t> total_latency_ms;
  std::int64_t timestamp_ms;
  std::string threat_level;
  std::optional<std::string> original_content;
  std::optional<std::string> translated_content;
  std::optional<std::string> feedback_user_decision;
  std::optional<std::string> result_meta_json;
};
[[nodiscard]] Result<ActivityLogListRow> read_activity_log_list_row(const Row& row);

// Records of the read models' queries, read by the same rules.

// Events of the selected live monitor (page views).
struct LiveEventRowView {
  std::string id;
  std::string event_type;
  std::string signal_type;
  std::int64_t timestamp;
  std::string data_json;
  std::optional<double> latency_ms;
};
[[nodiscard]] Result<LiveEventRowView> read_live_event_row_view(const Row& row);

// Signals of the selected live monitor (page views).
struct SignalRowView {
  std::string id;
  std::string detector;
  std::string gate;
  std::optional<double> score;
  std::int64_t triggered;
  std::int64_t created_at;
  std::optional<std::string> meta_json;
};
[[nodiscard]] Result<SignalRowView> read_signal_row_view(const Row& row);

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
  std::optional<std::string> decision;
  std::optional<std::string> risk_level;
};
[[nodiscard]] Result<AuditJoinedRow> read_audit_joined_row(const Row& row);

// Audits of the selected audit's trail.
struct AuditTrailTimelineRow {
  std::string audit_id;
  std::string audit_type;
  std::string decision;
  std::string risk_level;
  std::int64_t started_at_ms;
  std::optional<std::int64_t> total_latency_ms;
};
[[nodiscard]] Result<AuditTrailTimelineRow> read_audit_trail_timeline_row(const Row& row);

// Dashboard history per day.
struct HistoryRow {
  std::string day_key;
  std::string label;
  std::int64_t total_audits;
  std::int64_t blocked_audits;
};
[[nodiscard]] Result<HistoryRow> read_history_row(const Row& row);

// Rules of the policies page.
struct PolicyRuleSummaryRow {
  std::string id;
  std::string policy_set_id;
  std::string registry_key;
  std::string kind;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> scope_key;
  std::optional<std::string> scope_kind;
  std::string effect;
  std::int64_t updated_at;
};
[[nodiscard]] Result<PolicyRuleSummaryRow> read_policy_rule_summary_row(const Row& row);

// Legacy decisions of the settings page.
struct SettingsPolicyDecisionRow {
  std::string identifier;
  std::string item_type;
  std::string decision;
  std::string updated_at;
};
[[nodiscard]] Result<SettingsPolicyDecisionRow> read_settings_policy_decision_row(const Row& row);

// Blocked and approved counts per app or host.
struct EntityRatioRow {
  std::string entity_id;
  std::string label;
  std::int64_t approved_count;
  std::int64_t blocked_count;
};
[[nodiscard]] Result<EntityRatioRow> read_entity_ratio_row(const Row& row);

// Effect of the active rules per registry item.
struct ActivePolicyEffectRow {
  std::string kind;
  std::string registry_key;
  std::string effect;
};
[[nodiscard]] Result<ActivePolicyEffectRow> read_active_policy_effect_row(const Row& row);

// The compact JSON object {"identifier","item_type","decision","updated_at"}
// in that order, every member a string.
[[nodiscard]] std::string policy_decision_row_json(const PolicyDecisionRow& row);
// A JSON array of such objects, in list order.
[[nodiscard]] std::string policy_decision_rows_json(const std::vector<PolicyDecisionRow>& rows);

}  // namespace taviscor::store
