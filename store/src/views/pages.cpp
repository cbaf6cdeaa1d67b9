#include "taviscor/store/views/pages.hpp"

#include <fmt/format.h>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/store/views/audit_lists.hpp"

namespace taviscor::store::views {

using common::JsonWriter;

PaginationView make_pagination(std::uint64_t page, std::uint64_t page_size, std::uint64_t total) {
  const std::uint64_t pages = page_size == 0 ? 0 : total / page_size + (total % page_size != 0 ? 1 : 0);
  return PaginationView{.page = page,
                        .page_size = page_size,
                        .total_items = total,
                        .total_pages = pages,
                        .has_previous = total > 0 && page > 0,
                        .has_next = page + 1 < pages};
}

std::optional<std::string> summarize_trail_threat_level(
    const std::vector<AuditTrailTimelineItemView>& items) {
  const AuditTrailTimelineItemView* best = nullptr;
  for (const auto& item : items) {
    // `>=`: of equal ranks the later audit wins.
    if (best == nullptr || threat_level_rank(item.risk_level) >= threat_level_rank(best->risk_level))
      best = &item;
  }
  if (best == nullptr) return std::nullopt;
  return best->risk_level;
}

namespace {

const nlohmann::json* member(const nlohmann::json& value, const char* outer, const char* inner) {
  if (!value.is_object()) return nullptr;
  const auto o = value.find(outer);
  if (o == value.end() || !o->is_object()) return nullptr;
  const auto i = o->find(inner);
  return i == o->end() ? nullptr : &*i;
}

std::optional<std::string> text_at(const nlohmann::json& value, const char* outer, const char* inner) {
  const nlohmann::json* found = member(value, outer, inner);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

LiveEventText describe_live_event(std::string_view event_type, std::string_view signal_type,
                                  std::string_view data_json) {
  if (event_type == "response") return {"Response Captured", "Sufficient data captured for analysis"};
  if (event_type == "error") return {"Pipeline Error", "An Error occurred"};
  if (event_type == "mcp") return {"MCP Activity", "MCP data captured"};
  if (event_type == "a2a") return {"A2A Activity", "A2A data captured"};
  if (event_type == "tool") return {"Tool Activity", "Detected tool usage"};
  if (event_type != "detection" && event_type != "policy")
    return {"Cancel Event", "Insufficient data detected"};
  // Data that does not read as JSON counts as an empty object.
  auto parsed = common::parse_strict_json(data_json);
  const nlohmann::json data = parsed ? std::move(*parsed) : nlohmann::json::object();
  if (event_type == "detection") {
    std::string description = capitalize_ascii_first(signal_type);
    if (auto host = text_at(data, "context", "host")) description += " on " + *host;
    const nlohmann::json* score = member(data, "analysis", "score");
    if (score != nullptr && score->is_number())
      description += fmt::format(" (score {:.2f})", score->get<double>());
    return {"Detection Signal", std::move(description)};
  }
  const std::string decision = text_at(data, "policy", "decision").value_or("allow");
  const std::string item_type = text_at(data, "policy", "item_type").value_or("policy");
  const auto identifier = text_at(data, "policy", "identifier");
  std::string description = capitalize_ascii_first(decision) + " matched " + item_type;
  description += identifier && !identifier->empty() ? " policy for " + *identifier : " policy";
  return {"Policy Action", std::move(description)};
}

void write_json(JsonWriter& out, const TrayWindowView& view) {
  out.begin_object();
  write_json(out.key("protection_status"), view.protection_status);
  write_json(out.key("kpis"), view.kpis);
  write_json(out.key("active_apps"), view.active_apps);
  write_json(out.key("active_hosts"), view.active_hosts);
  write_json(out.key("last_activities"), view.last_activities);
  out.end_object();
}

void write_json(JsonWriter& out, const DashboardPageView& view) {
  out.begin_object();
  write_json(out.key("kpis"), view.kpis);
  write_json(out.key("history"), view.history);
  out.key("live_preview").begin_object();
  out.key("apps").begin_object();
  write_json(out.key("active_items"), view.live_preview.apps.active_items);
  write_json(out.key("top_entities"), view.live_preview.apps.top_entities);
  out.end_object();
  out.key("hosts").begin_object();
  write_json(out.key("active_items"), view.live_preview.hosts.active_items);
  write_json(out.key("top_entities"), view.live_preview.hosts.top_entities);
  out.end_object();
  out.end_object();
  write_json(out.key("recent_audits"), view.recent_audits);
  out.end_object();
}

void write_json(JsonWriter& out, const PaginationView& view) {
  out.begin_object();
  out.key("page").unsigned_integer(view.page);
  out.key("page_size").unsigned_integer(view.page_size);
  out.key("total_items").unsigned_integer(view.total_items);
  out.key("total_pages").unsigned_integer(view.total_pages);
  out.key("has_previous").boolean(view.has_previous);
  out.key("has_next").boolean(view.has_next);
  out.end_object();
}

void write_json(JsonWriter& out, const AuditFilterOptionsView& view) {
  out.begin_object();
  write_json(out.key("apps"), view.apps);
  write_json(out.key("hosts"), view.hosts);
  write_json(out.key("types"), view.types);
  write_json(out.key("decisions"), view.decisions);
  out.end_object();
}

void write_json(JsonWriter& out, const AuditDetailPanelView& view) {
  out.begin_object();
  const AuditDetailTrailView& trail = view.trail;
  out.key("trail").begin_object();
  out.key("trail_id").string(trail.trail_id);
  write_optional(out.key("chat_id"), trail.chat_id);
  out.key("app_name").string(trail.app_name);
  out.key("host").string(trail.host);
  out.key("created_at_ms").integer(trail.created_at_ms);
  write_optional(out.key("ended_at_ms"), trail.ended_at_ms);
  write_optional(out.key("final_decision"), trail.final_decision);
  write_optional(out.key("threat_level"), trail.threat_level);
  write_optional(out.key("risk_score"), trail.risk_score);
  out.key("audit_count").integer(trail.audit_count);
  out.end_object();
  const AuditDetailAuditView& audit = view.audit;
  out.key("audit").begin_object();
  out.key("audit_id").string(audit.audit_id);
  out.key("audit_type").string(audit.audit_type);
  out.key("decision").string(audit.decision);
  out.key("risk_level").string(audit.risk_level);
  out.key("started_at_ms").integer(audit.started_at_ms);
  write_optional(out.key("ended_at_ms"), audit.ended_at_ms);
  out.key("app_name").string(audit.app_name);
  out.key("host").string(audit.host);
  write_optional(out.key("original_content"), audit.original_content);
  write_optional(out.key("normalized_content"), audit.normalized_content);
  write_optional(out.key("result_meta_json"), audit.result_meta_json);
  out.key("metrics");
  if (audit.metrics) {
    out.begin_object();
    write_optional(out.key("detection_latency_ms"), audit.metrics->detection_latency_ms);
    write_optional(out.key("model_latency_ms"), audit.metrics->model_latency_ms);
    write_optional(out.key("total_latency_ms"), audit.metrics->total_latency_ms);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
  write_json(out.key("trail_audits"), view.trail_audits);
  out.key("feedback");
  if (view.feedback) {
    out.begin_object();
    out.key("feedback_id").string(view.feedback->feedback_id);
    out.key("user_action").string(view.feedback->user_action);
    write_optional(out.key("correct_label"), view.feedback->correct_label);
    out.key("created_at_ms").integer(view.feedback->created_at_ms);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

void write_json(JsonWriter& out, const AuditsPageView& view) {
  out.begin_object();
  write_json(out.key("kpis"), view.kpis);
  write_json(out.key("filters"), view.filters);
  write_json(out.key("items"), view.items);
  write_json(out.key("pagination"), view.pagination);
  out.key("selected_audit");
  if (view.selected_audit) {
    write_json(out, *view.selected_audit);
  } else {
    out.null();
  }
  out.end_object();
}

void write_json(JsonWriter& out, const LiveMonitorDetailView& view) {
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
  write_optional(out.key("current_app_decision"), view.current_app_decision);
  write_optional(out.key("current_host_decision"), view.current_host_decision);
  write_json(out.key("events"), view.events);
  write_json(out.key("signals"), view.signals);
  out.end_object();
}

void write_json(JsonWriter& out, const LiveMonitoringPageView& view) {
  out.begin_object();
  write_json(out.key("kpis"), view.kpis);
  out.key("filters").begin_object();
  write_json(out.key("signals"), view.filters.signals);
  write_json(out.key("statuses"), view.filters.statuses);
  out.end_object();
  write_json(out.key("monitors"), view.monitors);
  write_json(out.key("pagination"), view.pagination);
  out.key("selected_monitor");
  if (view.selected_monitor) {
    write_json(out, *view.selected_monitor);
  } else {
    out.null();
  }
  out.end_object();
}

void write_json(JsonWriter& out, const SettingsPageView& view) {
  out.begin_object();
  write_json(out.key("settings"), view.settings);
  write_json(out.key("policy_decisions"), view.policy_decisions);
  write_json(out.key("protection_status"), view.protection_status);
  out.end_object();
}

void write_json(JsonWriter& out, const PoliciesPageView& view) {
  out.begin_object();
  write_json(out.key("policy_sets"), view.policy_sets);
  write_json(out.key("rules"), view.rules);
  write_json(out.key("discovered"), view.discovered);
  write_json(out.key("policy_defaults"), view.policy_defaults);
  out.end_object();
}

}  // namespace taviscor::store::views
