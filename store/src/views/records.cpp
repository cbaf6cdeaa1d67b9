#include "taviscor/store/views/records.hpp"

namespace taviscor::store::views {

using common::JsonWriter;

void write_optional(JsonWriter& out, const std::optional<std::string>& value) {
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void write_optional(JsonWriter& out, const std::optional<std::int64_t>& value) {
  if (value) {
    out.integer(*value);
  } else {
    out.null();
  }
}

// JsonWriter::number writes a value that is not finite as null.
void write_optional(JsonWriter& out, const std::optional<double>& value) {
  if (value) {
    out.number(*value);
  } else {
    out.null();
  }
}

void write_json(JsonWriter& out, const std::string& text) { out.string(text); }

LiveMonitorListItemView copy_live_monitor_item(const LiveMonitorListItemView& item) {
  LiveMonitorListItemView copy;
  copy.live_id = item.live_id;
  copy.trail_id = item.trail_id;
  copy.chat_id = item.chat_id;
  copy.app_name = item.app_name;
  copy.host = item.host;
  copy.status = item.status;
  copy.phase = item.phase;
  copy.current_signal = item.current_signal;
  copy.risk_score = item.risk_score;
  copy.updated_at_ms = item.updated_at_ms;
  return copy;
}

void write_json(JsonWriter& out, const ProtectionStatusView& view) {
  out.begin_object();
  out.key("status").string(view.status);
  out.key("is_active").boolean(view.is_active);
  out.key("status_label").string(view.status_label);
  out.end_object();
}

void write_json(JsonWriter& out, const KpiCardView& view) {
  out.begin_object();
  out.key("key").string(view.key);
  out.key("label").string(view.label);
  out.key("value").string(view.value);
  write_optional(out.key("subtext"), view.subtext);
  write_optional(out.key("status"), view.status);
  write_optional(out.key("status_label"), view.status_label);
  write_optional(out.key("icon"), view.icon);
  out.end_object();
}

void write_json(JsonWriter& out, const AppSummaryView& view) {
  out.begin_object();
  out.key("live_id").string(view.live_id);
  out.key("app_id").string(view.app_id);
  out.key("app_name").string(view.app_name);
  write_optional(out.key("process_id"), view.process_id);
  out.key("status").string(view.status);
  write_optional(out.key("action_state"), view.action_state);
  write_optional(out.key("icon_hint"), view.icon_hint);
  out.end_object();
}

void write_json(JsonWriter& out, const HostSummaryView& view) {
  out.begin_object();
  out.key("live_id").string(view.live_id);
  out.key("host_id").string(view.host_id);
  out.key("host").string(view.host);
  write_optional(out.key("display_name"), view.display_name);
  out.key("status").string(view.status);
  write_optional(out.key("action_state"), view.action_state);
  write_optional(out.key("icon_hint"), view.icon_hint);
  out.end_object();
}

void write_json(JsonWriter& out, const RecentAuditItemView& view) {
  out.begin_object();
  out.key("audit_id").string(view.audit_id);
  out.key("trail_id").string(view.trail_id);
  out.key("title").string(view.title);
  out.key("audit_type").string(view.audit_type);
  out.key("decision").string(view.decision);
  out.key("risk_level").string(view.risk_level);
  out.key("timestamp_ms").integer(view.timestamp_ms);
  out.key("time_label").string(view.time_label);
  out.key("app_name").string(view.app_name);
  out.key("host").string(view.host);
  out.end_object();
}

void write_json(JsonWriter& out, const AuditListItemView& view) {
  out.begin_object();
  out.key("audit_id").string(view.audit_id);
  out.key("trail_id").string(view.trail_id);
  write_optional(out.key("chat_id"), view.chat_id);
  out.key("title").string(view.title);
  out.key("audit_type").string(view.audit_type);
  out.key("app_name").string(view.app_name);
  out.key("host").string(view.host);
  out.key("decision").string(view.decision);
  out.key("risk_level").string(view.risk_level);
  out.key("timestamp_ms").integer(view.timestamp_ms);
  out.end_object();
}

void write_json(JsonWriter& out, const AuditTrailTimelineItemView& view) {
  out.begin_object();
  out.key("audit_id").string(view.audit_id);
  out.key("audit_type").string(view.audit_type);
  out.key("decision").string(view.decision);
  out.key("risk_level").string(view.risk_level);
  out.key("started_at_ms").integer(view.started_at_ms);
  write_optional(out.key("total_latency_ms"), view.total_latency_ms);
  out.end_object();
}

void write_json(JsonWriter& out, const HistoryBarView& view) {
  out.begin_object();
  out.key("day_key").string(view.day_key);
  out.key("label").string(view.label);
  out.key("total_audits").integer(view.total_audits);
  out.key("blocked_audits").integer(view.blocked_audits);
  out.end_object();
}

void write_json(JsonWriter& out, const TopEntityRatioView& view) {
  out.begin_object();
  out.key("entity_type").string(view.entity_type);
  out.key("entity_id").string(view.entity_id);
  out.key("label").string(view.label);
  out.key("approved_count").integer(view.approved_count);
  out.key("blocked_count").integer(view.blocked_count);
  out.key("approved_ratio").number(view.approved_ratio);
  out.key("blocked_ratio").number(view.blocked_ratio);
  out.end_object();
}

void write_json(JsonWriter& out, const LiveMonitorListItemView& view) {
  out.begin_object();
  out.key("live_id").string(view.live_id);
  write_optional(out.key("trail_id"), view.trail_id);
  write_optional(out.key("chat_id"), view.chat_id);
  out.key("app_name").string(view.app_name);
  out.key("host").string(view.host);
  out.key("status").string(view.status);
  out.key("phase").string(view.phase);
  out.key("current_signal").string(view.current_signal);
  write_optional(out.key("risk_score"), view.risk_score);
  out.key("updated_at_ms").integer(view.updated_at_ms);
  out.end_object();
}

void write_json(JsonWriter& out, const LiveEventItemView& view) {
  out.begin_object();
  out.key("event_id").string(view.event_id);
  out.key("event_type").string(view.event_type);
  out.key("signal_type").string(view.signal_type);
  out.key("title").string(view.title);
  out.key("description").string(view.description);
  out.key("timestamp_ms").integer(view.timestamp_ms);
  write_optional(out.key("latency_ms"), view.latency_ms);
  out.key("payload_json").string(view.payload_json);
  out.end_object();
}

void write_json(JsonWriter& out, const SignalItemView& view) {
  out.begin_object();
  out.key("signal_id").string(view.signal_id);
  out.key("detector").string(view.detector);
  out.key("gate").string(view.gate);
  write_optional(out.key("score"), view.score);
  out.key("triggered").boolean(view.triggered);
  out.key("created_at_ms").integer(view.created_at_ms);
  write_optional(out.key("meta_json"), view.meta_json);
  out.end_object();
}

void write_json(JsonWriter& out, const SettingItemView& view) {
  out.begin_object();
  out.key("key").string(view.key);
  out.key("value").string(view.value);
  out.key("updated_at").string(view.updated_at);
  out.end_object();
}

void write_json(JsonWriter& out, const PolicyDecisionSummaryView& view) {
  out.begin_object();
  out.key("identifier").string(view.identifier);
  out.key("item_type").string(view.item_type);
  out.key("decision").string(view.decision);
  out.key("updated_at").string(view.updated_at);
  out.end_object();
}

void write_json(JsonWriter& out, const PolicySetSummaryView& view) {
  out.begin_object();
  out.key("id").string(view.id);
  out.key("name").string(view.name);
  out.key("enabled").boolean(view.enabled);
  out.key("rule_count").integer(view.rule_count);
  out.end_object();
}

void write_json(JsonWriter& out, const PolicyRuleSummaryView& view) {
  out.begin_object();
  out.key("id").string(view.id);
  out.key("policy_set_id").string(view.policy_set_id);
  out.key("registry_key").string(view.registry_key);
  out.key("kind").string(view.kind);
  write_optional(out.key("display_name"), view.display_name);
  write_optional(out.key("description"), view.description);
  write_optional(out.key("scope_key"), view.scope_key);
  write_optional(out.key("scope_kind"), view.scope_kind);
  out.key("effect").string(view.effect);
  out.key("updated_at").integer(view.updated_at);
  out.end_object();
}

void write_json(JsonWriter& out, const DiscoveredRegistryItemView& view) {
  out.begin_object();
  out.key("id").string(view.id);
  out.key("kind").string(view.kind);
  out.key("key").string(view.key);
  write_optional(out.key("display_name"), view.display_name);
  write_optional(out.key("description"), view.description);
  write_optional(out.key("vendor"), view.vendor);
  write_optional(out.key("category"), view.category);
  out.end_object();
}

void write_json(JsonWriter& out, const PolicyDefaultView& view) {
  out.begin_object();
  out.key("request_kind").string(view.request_kind);
  out.key("effect").string(view.effect);
  out.key("updated_at").integer(view.updated_at);
  out.end_object();
}

}  // namespace taviscor::store::views
