#include "taviscor/store/models.hpp"

#include "taviscor/common/canonical_json.hpp"

namespace taviscor::store {

Result<SignalRow> read_signal_row(const Row& row) {
  SignalRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_id, row.optional_text("audit_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.live_id, row.optional_text("live_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.legacy_row_id, row.optional_integer("legacy_row_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.detector, row.text("detector"));
  TAVISCOR_ASSIGN_OR_RETURN(out.gate, row.text("gate"));
  TAVISCOR_ASSIGN_OR_RETURN(out.score, row.optional_real("score"));
  TAVISCOR_ASSIGN_OR_RETURN(out.triggered, row.integer("triggered"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  TAVISCOR_ASSIGN_OR_RETURN(out.meta_json, row.optional_text("meta_json"));
  return out;
}

Result<LiveMonitoringRow> read_live_monitoring_row(const Row& row) {
  LiveMonitoringRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.trail_id, row.optional_text("trail_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.external_flow_id, row.text("external_flow_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.chat_id, row.optional_text("chat_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.app_id, row.text("app_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.host_id, row.text("host_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.path, row.optional_text("path"));
  TAVISCOR_ASSIGN_OR_RETURN(out.phase, row.text("phase"));
  TAVISCOR_ASSIGN_OR_RETURN(out.status, row.text("status"));
  TAVISCOR_ASSIGN_OR_RETURN(out.current_signal, row.text("current_signal"));
  TAVISCOR_ASSIGN_OR_RETURN(out.highest_risk_score, row.optional_real("highest_risk_score"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer("updated_at"));
  return out;
}

Result<RegistryRow> read_registry_row(const Row& row) {
  RegistryRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.kind, row.text("kind"));
  TAVISCOR_ASSIGN_OR_RETURN(out.key, row.text("key"));
  TAVISCOR_ASSIGN_OR_RETURN(out.display_name, row.optional_text("display_name"));
  TAVISCOR_ASSIGN_OR_RETURN(out.description, row.optional_text("description"));
  TAVISCOR_ASSIGN_OR_RETURN(out.vendor, row.optional_text("vendor"));
  TAVISCOR_ASSIGN_OR_RETURN(out.category, row.optional_text("category"));
  TAVISCOR_ASSIGN_OR_RETURN(out.metadata_json, row.optional_text("metadata_json"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer("updated_at"));
  return out;
}

Result<LiveEventRow> read_live_event_row(const Row& row) {
  LiveEventRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.live_id, row.text("live_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.legacy_row_id, row.optional_integer("legacy_row_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.event_type, row.text("event_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.signal_type, row.text("signal_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.timestamp, row.integer("timestamp"));
  TAVISCOR_ASSIGN_OR_RETURN(out.data_json, row.text("data_json"));
  TAVISCOR_ASSIGN_OR_RETURN(out.latency_ms, row.optional_real("latency_ms"));
  return out;
}

Result<AuditResultRow> read_audit_result_row(const Row& row) {
  AuditResultRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.action, row.text("action"));
  TAVISCOR_ASSIGN_OR_RETURN(out.threat_level, row.text("threat_level"));
  TAVISCOR_ASSIGN_OR_RETURN(out.meta_json, row.optional_text("meta_json"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  return out;
}

Result<AuditContentRow> read_audit_content_row(const Row& row) {
  AuditContentRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_id, row.text("audit_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.input_text, row.optional_text("input_text"));
  TAVISCOR_ASSIGN_OR_RETURN(out.output_text, row.optional_text("output_text"));
  TAVISCOR_ASSIGN_OR_RETURN(out.input_meta_json, row.optional_text("input_meta_json"));
  TAVISCOR_ASSIGN_OR_RETURN(out.output_meta_json, row.optional_text("output_meta_json"));
  return out;
}

Result<MetricRow> read_metric_row(const Row& row) {
  MetricRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_id, row.text("audit_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.detection_latency_ms, row.optional_integer("detection_latency_ms"));
  TAVISCOR_ASSIGN_OR_RETURN(out.model_latency_ms, row.optional_integer("model_latency_ms"));
  TAVISCOR_ASSIGN_OR_RETURN(out.total_latency_ms, row.optional_integer("total_latency_ms"));
  return out;
}

Result<AuditTrailRow> read_audit_trail_row(const Row& row) {
  AuditTrailRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.chat_id, row.optional_text("chat_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.app_id, row.text("app_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.host_id, row.text("host_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  TAVISCOR_ASSIGN_OR_RETURN(out.ended_at, row.optional_integer("ended_at"));
  TAVISCOR_ASSIGN_OR_RETURN(out.final_decision, row.optional_text("final_decision"));
  TAVISCOR_ASSIGN_OR_RETURN(out.risk_score, row.optional_real("risk_score"));
  return out;
}

Result<FeedbackRow> read_feedback_row(const Row& row) {
  FeedbackRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_id, row.text("audit_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.user_action, row.text("user_action"));
  TAVISCOR_ASSIGN_OR_RETURN(out.correct_label, row.optional_text("correct_label"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  return out;
}

Result<AuditRow> read_audit_row(const Row& row) {
  AuditRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.trail_id, row.text("trail_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_type, row.text("audit_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.result_id, row.optional_text("result_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.start_ts, row.integer("start_ts"));
  TAVISCOR_ASSIGN_OR_RETURN(out.end_ts, row.optional_integer("end_ts"));
  return out;
}

Result<SettingRow> read_setting_row(const Row& row) {
  SettingRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.key, row.text("key"));
  TAVISCOR_ASSIGN_OR_RETURN(out.value, row.text("value"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.text("updated_at"));
  return out;
}

Result<PolicySetRow> read_policy_set_row(const Row& row) {
  PolicySetRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.name, row.text("name"));
  TAVISCOR_ASSIGN_OR_RETURN(out.priority, row.integer("priority"));
  TAVISCOR_ASSIGN_OR_RETURN(out.enabled, row.integer("enabled"));
  TAVISCOR_ASSIGN_OR_RETURN(out.scope, row.text("scope"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer("updated_at"));
  return out;
}

Result<PolicyRuleRow> read_policy_rule_row(const Row& row) {
  PolicyRuleRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.policy_set_id, row.text("policy_set_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.priority, row.integer("priority"));
  TAVISCOR_ASSIGN_OR_RETURN(out.effect, row.text("effect"));
  TAVISCOR_ASSIGN_OR_RETURN(out.match_json, row.text("match_json"));
  TAVISCOR_ASSIGN_OR_RETURN(out.condition_json, row.optional_text("condition_json"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer("updated_at"));
  return out;
}

Result<PolicyDefaultRow> read_policy_default_row(const Row& row) {
  PolicyDefaultRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.request_kind, row.text("request_kind"));
  TAVISCOR_ASSIGN_OR_RETURN(out.effect, row.text("effect"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer("updated_at"));
  return out;
}

Result<PolicyDecisionRow> read_policy_decision_row(const Row& row) {
  PolicyDecisionRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.identifier, row.text("identifier"));
  TAVISCOR_ASSIGN_OR_RETURN(out.item_type, row.text("item_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.decision, row.text("decision"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.text("updated_at"));
  return out;
}

Result<LegacyActivityLogRow> read_legacy_activity_log_row(const Row& row) {
  LegacyActivityLogRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.request_id, row.text("request_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.request_type, row.text("request_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.action, row.text("action"));
  TAVISCOR_ASSIGN_OR_RETURN(out.source_application, row.text("source_application"));
  TAVISCOR_ASSIGN_OR_RETURN(out.destination_host, row.text("destination_host"));
  TAVISCOR_ASSIGN_OR_RETURN(out.processing_time, row.optional_text("processing_time"));
  TAVISCOR_ASSIGN_OR_RETURN(out.timestamp_ms, row.integer("timestamp_ms"));
  TAVISCOR_ASSIGN_OR_RETURN(out.threat_level, row.text("threat_level"));
  TAVISCOR_ASSIGN_OR_RETURN(out.confidence, row.text("confidence"));
  TAVISCOR_ASSIGN_OR_RETURN(out.original_content, row.optional_text("original_content"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_data, row.optional_text("audit_data"));
  TAVISCOR_ASSIGN_OR_RETURN(out.translated_content, row.optional_text("translated_content"));
  TAVISCOR_ASSIGN_OR_RETURN(out.user_decision, row.optional_text("user_decision"));
  return out;
}

Result<LegacyMonitoringLogRow> read_legacy_monitoring_log_row(const Row& row) {
  LegacyMonitoringLogRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.integer("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.flow_id, row.text("flow_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.timestamp_ms, row.integer("timestamp_ms"));
  TAVISCOR_ASSIGN_OR_RETURN(out.signal_type, row.text("signal_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.latency, row.optional_real("latency"));
  TAVISCOR_ASSIGN_OR_RETURN(out.data, row.text("data"));
  TAVISCOR_ASSIGN_OR_RETURN(out.app_name, row.optional_text("app_name"));
  TAVISCOR_ASSIGN_OR_RETURN(out.chat_id, row.optional_text("chat_id"));
  return out;
}

Result<ActivityLogListRow> read_activity_log_list_row(const Row& row) {
  ActivityLogListRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_id, row.text("audit_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_type, row.text("audit_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.action, row.text("action"));
  TAVISCOR_ASSIGN_OR_RETURN(out.source_application, row.text("source_application"));
  TAVISCOR_ASSIGN_OR_RETURN(out.destination_host, row.text("destination_host"));
  TAVISCOR_ASSIGN_OR_RETURN(out.total_latency_ms, row.optional_integer("total_latency_ms"));
  TAVISCOR_ASSIGN_OR_RETURN(out.timestamp_ms, row.integer("timestamp_ms"));
  TAVISCOR_ASSIGN_OR_RETURN(out.threat_level, row.text("threat_level"));
  TAVISCOR_ASSIGN_OR_RETURN(out.original_content, row.optional_text("original_content"));
  TAVISCOR_ASSIGN_OR_RETURN(out.translated_content, row.optional_text("translated_content"));
  TAVISCOR_ASSIGN_OR_RETURN(out.feedback_user_decision, row.optional_text("feedback_user_decision"));
  TAVISCOR_ASSIGN_OR_RETURN(out.result_meta_json, row.optional_text("result_meta_json"));
  return out;
}

Result<LiveEventRowView> read_live_event_row_view(const Row& row) {
  LiveEventRowView out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.event_type, row.text("event_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.signal_type, row.text("signal_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.timestamp, row.integer("timestamp"));
  TAVISCOR_ASSIGN_OR_RETURN(out.data_json, row.text("data_json"));
  TAVISCOR_ASSIGN_OR_RETURN(out.latency_ms, row.optional_real("latency_ms"));
  return out;
}

Result<SignalRowView> read_signal_row_view(const Row& row) {
  SignalRowView out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.detector, row.text("detector"));
  TAVISCOR_ASSIGN_OR_RETURN(out.gate, row.text("gate"));
  TAVISCOR_ASSIGN_OR_RETURN(out.score, row.optional_real("score"));
  TAVISCOR_ASSIGN_OR_RETURN(out.triggered, row.integer("triggered"));
  TAVISCOR_ASSIGN_OR_RETURN(out.created_at, row.integer("created_at"));
  TAVISCOR_ASSIGN_OR_RETURN(out.meta_json, row.optional_text("meta_json"));
  return out;
}

Result<AuditJoinedRow> read_audit_joined_row(const Row& row) {
  AuditJoinedRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_id, row.text("audit_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.trail_id, row.text("trail_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.chat_id, row.optional_text("chat_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_type, row.text("audit_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.start_ts, row.integer("start_ts"));
  TAVISCOR_ASSIGN_OR_RETURN(out.input_text, row.optional_text("input_text"));
  TAVISCOR_ASSIGN_OR_RETURN(out.output_text, row.optional_text("output_text"));
  TAVISCOR_ASSIGN_OR_RETURN(out.app_name, row.text("app_name"));
  TAVISCOR_ASSIGN_OR_RETURN(out.host, row.text("host"));
  TAVISCOR_ASSIGN_OR_RETURN(out.decision, row.optional_text("decision"));
  TAVISCOR_ASSIGN_OR_RETURN(out.risk_level, row.optional_text("risk_level"));
  return out;
}

Result<AuditTrailTimelineRow> read_audit_trail_timeline_row(const Row& row) {
  AuditTrailTimelineRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_id, row.text("audit_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.audit_type, row.text("audit_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.decision, row.text("decision"));
  TAVISCOR_ASSIGN_OR_RETURN(out.risk_level, row.text("risk_level"));
  TAVISCOR_ASSIGN_OR_RETURN(out.started_at_ms, row.integer("started_at_ms"));
  TAVISCOR_ASSIGN_OR_RETURN(out.total_latency_ms, row.optional_integer("total_latency_ms"));
  return out;
}

Result<HistoryRow> read_history_row(const Row& row) {
  HistoryRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.day_key, row.text("day_key"));
  TAVISCOR_ASSIGN_OR_RETURN(out.label, row.text("label"));
  TAVISCOR_ASSIGN_OR_RETURN(out.total_audits, row.integer("total_audits"));
  TAVISCOR_ASSIGN_OR_RETURN(out.blocked_audits, row.integer("blocked_audits"));
  return out;
}

Result<PolicyRuleSummaryRow> read_policy_rule_summary_row(const Row& row) {
  PolicyRuleSummaryRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.id, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.policy_set_id, row.text("policy_set_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.registry_key, row.text("registry_key"));
  TAVISCOR_ASSIGN_OR_RETURN(out.kind, row.text("kind"));
  TAVISCOR_ASSIGN_OR_RETURN(out.display_name, row.optional_text("display_name"));
  TAVISCOR_ASSIGN_OR_RETURN(out.description, row.optional_text("description"));
  TAVISCOR_ASSIGN_OR_RETURN(out.scope_key, row.optional_text("scope_key"));
  TAVISCOR_ASSIGN_OR_RETURN(out.scope_kind, row.optional_text("scope_kind"));
  TAVISCOR_ASSIGN_OR_RETURN(out.effect, row.text("effect"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer("updated_at"));
  return out;
}

Result<SettingsPolicyDecisionRow> read_settings_policy_decision_row(const Row& row) {
  SettingsPolicyDecisionRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.identifier, row.text("identifier"));
  TAVISCOR_ASSIGN_OR_RETURN(out.item_type, row.text("item_type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.decision, row.text("decision"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.text("updated_at"));
  return out;
}

Result<EntityRatioRow> read_entity_ratio_row(const Row& row) {
  EntityRatioRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.entity_id, row.text("entity_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.label, row.text("label"));
  TAVISCOR_ASSIGN_OR_RETURN(out.approved_count, row.integer("approved_count"));
  TAVISCOR_ASSIGN_OR_RETURN(out.blocked_count, row.integer("blocked_count"));
  return out;
}

Result<ActivePolicyEffectRow> read_active_policy_effect_row(const Row& row) {
  ActivePolicyEffectRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.kind, row.text("kind"));
  TAVISCOR_ASSIGN_OR_RETURN(out.registry_key, row.text("registry_key"));
  TAVISCOR_ASSIGN_OR_RETURN(out.effect, row.text("effect"));
  return out;
}

namespace {

void write_policy_decision(common::JsonWriter& writer, const PolicyDecisionRow& row) {
  writer.begin_object()
      .key("identifier")
      .string(row.identifier)
      .key("item_type")
      .string(row.item_type)
      .key("decision")
      .string(row.decision)
      .key("updated_at")
      .string(row.updated_at)
      .end_object();
}

}  // namespace

std::string policy_decision_row_json(const PolicyDecisionRow& row) {
  common::JsonWriter writer;
  write_policy_decision(writer, row);
  return writer.take();
}

std::string policy_decision_rows_json(const std::vector<PolicyDecisionRow>& rows) {
  common::JsonWriter writer;
  writer.begin_array();
  for (const auto& row : rows) write_policy_decision(writer, row);
  writer.end_array();
  return writer.take();
}

}  // namespace taviscor::store
