#pragma once

// The plain records every page view is built from, and their JSON form.
//
// Each record is a flat value type that owns its fields. `write_json` writes
// one record as a JSON object with its keys in the declared order of its
// fields: an absent optional is written as null (no key is ever left out),
// a double that is not finite as null. The two `updated_at` fields held as
// text carry Unix milliseconds as decimal text; the integer ones are numbers.
//
// Strings and numbers go through the project's canonical writer
// (common::JsonWriter). Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/common/canonical_json.hpp"

namespace taviscor::store::views {

struct ProtectionStatusView {
  std::string status;  // "protecting", "monitoring" or "danger"
  bool is_active = false;
  std::string status_label;  // "Protecting", "Monitoring" or "Danger"
  bool operator==(const ProtectionStatusView&) const = default;
};

struct KpiCardView {
  std::string key;
  std::string label;
  std::string value;
  std::optional<std::string> subtext;
  std::optional<std::string> status;
  std::optional<std::string> status_label;
  std::optional<std::string> icon;
  bool operator==(const KpiCardView&) const = default;
};

struct AppSummaryView {
  std::string live_id;
  std::string app_id;
  std::string app_name;
  std::optional<std::int64_t> process_id;
  std::string status;
  std::optional<std::string> action_state;
  std::optional<std::string> icon_hint;
  bool operator==(const AppSummaryView&) const = default;
};

struct HostSummaryView {
  std::string live_id;
  std::string host_id;
  std::string host;
  std::optional<std::string> display_name;
  std::string status;
  std::optional<std::string> action_state;
  std::optional<std::string> icon_hint;
  bool operator==(const HostSummaryView&) const = default;
};

struct RecentAuditItemView {
  std::string audit_id;
  std::string trail_id;
  std::string title;
  std::string audit_type;
  std::string decision;
  std::string risk_level;
  std::int64_t timestamp_ms = 0;
  std::string time_label;
  std::string app_name;
  std::string host;
  bool operator==(const RecentAuditItemView&) const = default;
};

struct AuditListItemView {
  std::string audit_id;
  std::string trail_id;
  std::optional<std::string> chat_id;
  std::string title;
  std::string audit_type;
  std::string app_name;
  std::string host;
  std::string decision;
  std::string risk_level;
  std::int64_t timestamp_ms = 0;
  bool operator==(const AuditListItemView&) const = default;
};

struct AuditTrailTimelineItemView {
  std::string audit_id;
  std::string audit_type;
  std::string decision;
  std::string risk_level;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> total_latency_ms;
  bool operator==(const AuditTrailTimelineItemView&) const = default;
};

struct HistoryBarView {
  std::string day_key;  // "%Y-%m-%d"
  std::string label;    // "Mon" .. "Sun"
  std::int64_t total_audits = 0;
  std::int64_t blocked_audits = 0;
  bool operator==(const HistoryBarView&) const = default;
};

struct TopEntityRatioView {
  std::string entity_type;  // "app" or "host"
  std::string entity_id;
  std::string label;
  std::int64_t approved_count = 0;
  std::int64_t blocked_count = 0;
  double approved_ratio = 0.0;
  double blocked_ratio = 0.0;
  bool operator==(const TopEntityRatioView&) const = default;
};

struct LiveMonitorListItemView {
  std::string live_id;
  std::optional<std::string> trail_id;
  std::optional<std::string> chat_id;
  std::string app_name;
  std::string host;
  std::string status;
  std::string phase;
  std::string current_signal;
  std::optional<double> risk_score;
  std::int64_t updated_at_ms = 0;
  bool operator==(const LiveMonitorListItemView&) const = default;
};

// The field-by-field copy the live monitoring page uses for its page slice.
[[nodiscard]] LiveMonitorListItemView copy_live_monitor_item(const LiveMonitorListItemView& item);

struct LiveEventItemView {
  std::string event_id;
  std::string event_type;
  std::string signal_type;
  std::string title;
  std::string description;
  std::int64_t timestamp_ms = 0;
  std::optional<double> latency_ms;
  std::string payload_json;  // the stored event data, unchanged
  bool operator==(const LiveEventItemView&) const = default;
};

struct SignalItemView {
  std::string signal_id;
  std::string detector;
  std::string gate;
  std::optional<double> score;
  bool triggered = false;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> meta_json;
  bool operator==(const SignalItemView&) const = default;
};

struct SettingItemView {
  std::string key;
  std::string value;       // JSON text, as stored
  std::string updated_at;  // decimal text
  bool operator==(const SettingItemView&) const = default;
};

struct PolicyDecisionSummaryView {
  std::string identifier;
  std::string item_type;
  std::string decision;
  std::string updated_at;  // decimal text
  bool operator==(const PolicyDecisionSummaryView&) const = default;
};

struct PolicySetSummaryView {
  std::string id;
  std::string name;
  bool enabled = false;
  std::int64_t rule_count = 0;
  bool operator==(const PolicySetSummaryView&) const = default;
};

struct PolicyRuleSummaryView {
  std::string id;
  std::string policy_set_id;
  std::string registry_key;
  std::string kind;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> scope_key;
  std::optional<std::string> scope_kind;
  std::string effect;
  std::int64_t updated_at = 0;
  bool operator==(const PolicyRuleSummaryView&) const = default;
};

struct DiscoveredRegistryItemView {
  std::string id;
  std::string kind;
  std::string key;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> vendor;
  std::optional<std::string> category;
  bool operator==(const DiscoveredRegistryItemView&) const = default;
};

struct PolicyDefaultView {
  std::string request_kind;
  std::string effect;
  std::int64_t updated_at = 0;
  bool operator==(const PolicyDefaultView&) const = default;
};

void write_json(common::JsonWriter& out, const ProtectionStatusView& view);
void write_json(common::JsonWriter& out, const KpiCardView& view);
void write_json(common::JsonWriter& out, const AppSummaryView& view);
void write_json(common::JsonWriter& out, const HostSummaryView& view);
void write_json(common::JsonWriter& out, const RecentAuditItemView& view);
void write_json(common::JsonWriter& out, const AuditListItemView& view);
void write_json(common::JsonWriter& out, const AuditTrailTimelineItemView& view);
void write_json(common::JsonWriter& out, const HistoryBarView& view);
void write_json(common::JsonWriter& out, const TopEntityRatioView& view);
void write_json(common::JsonWriter& out, const LiveMonitorListItemView& view);
void write_json(common::JsonWriter& out, const LiveEventItemView& view);
void write_json(common::JsonWriter& out, const SignalItemView& view);
void write_json(common::JsonWriter& out, const SettingItemView& view);
void write_json(common::JsonWriter& out, const PolicyDecisionSummaryView& view);
void write_json(common::JsonWriter& out, const PolicySetSummaryView& view);
void write_json(common::JsonWriter& out, const PolicyRuleSummaryView& view);
void write_json(common::JsonWriter& out, const DiscoveredRegistryItemView& view);
void write_json(common::JsonWriter& out, const PolicyDefaultView& view);

// A JSON string.
void write_json(common::JsonWriter& out, const std::string& text);

// A JSON array of `items`, in order.
template <typename T>
void write_json(common::JsonWriter& out, const std::vector<T>& items) {
  out.begin_array();
  for (const T& item : items) write_json(out, item);
  out.end_array();
}

// Helpers for optional members, shared by the page records.
void write_optional(common::JsonWriter& out, const std::optional<std::string>& value);
void write_optional(common::JsonWriter& out, const std::optional<std::int64_t>& value);
void write_optional(common::JsonWriter& out, const std::optional<double>& value);

// The compact JSON text of one record or list.
template <typename T>
[[nodiscard]] std::string to_json(const T& value) {
  common::JsonWriter out;
  write_json(out, value);
  return out.take();
}

}  // namespace taviscor::store::views
