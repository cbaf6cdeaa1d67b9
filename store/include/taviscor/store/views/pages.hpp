#pragma once

// The page objects of the tray window and the dashboard window's pages,
// their inputs, and their JSON form (keys in declared field order, absent
// optionals as null). Pure values; the ReadModel fills them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/store/views/records.hpp"

namespace taviscor::store {

namespace inputs {

// The wanted page of a list: zero-based page number and rows per page.
struct ListPaginationInput {
  std::uint64_t page = 0;
  std::uint64_t page_size = 20;
  bool operator==(const ListPaginationInput&) const = default;
};

// Filters of the live monitoring list; each compared exactly when given.
struct LiveMonitoringPageFilters {
  std::optional<std::string> signal;
  std::optional<std::string> status;
  bool operator==(const LiveMonitoringPageFilters&) const = default;
};

}  // namespace inputs

namespace views {

struct TrayWindowView {
  ProtectionStatusView protection_status;
  std::vector<KpiCardView> kpis;
  std::vector<AppSummaryView> active_apps;
  std::vector<HostSummaryView> active_hosts;
  std::vector<RecentAuditItemView> last_activities;
};

struct AppPreviewView {
  std::vector<AppSummaryView> active_items;
  std::vector<TopEntityRatioView> top_entities;
};

struct HostPreviewView {
  std::vector<HostSummaryView> active_items;
  std::vector<TopEntityRatioView> top_entities;
};

struct LivePreviewView {
  AppPreviewView apps;
  HostPreviewView hosts;
};

struct DashboardPageView {
  std::vector<KpiCardView> kpis;
  std::vector<HistoryBarView> history;
  LivePreviewView live_preview;
  std::vector<RecentAuditItemView> recent_audits;
};

struct PaginationView {
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;
  std::uint64_t total_items = 0;
  std::uint64_t total_pages = 0;
  bool has_previous = false;
  bool has_next = false;
  bool operator==(const PaginationView&) const = default;
};

// The pagination object of `total` items on `page` (already clamped).
[[nodiscard]] PaginationView make_pagination(std::uint64_t page, std::uint64_t page_size,
                                             std::uint64_t total);

struct AuditFilterOptionsView {
  std::vector<std::string> apps;
  std::vector<std::string> hosts;
  std::vector<std::string> types;
  std::vector<std::string> decisions;
  bool operator==(const AuditFilterOptionsView&) const = default;
};

struct AuditDetailTrailView {
  std::string trail_id;
  std::optional<std::string> chat_id;
  std::string app_name;  // "Unknown" when the item is missing
  std::string host;      // same
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::optional<std::string> final_decision;
  std::optional<std::string> threat_level;
  std::optional<double> risk_score;
  std::int64_t audit_count = 0;
};

struct AuditDetailMetricsView {
  std::optional<std::int64_t> detection_latency_ms;
  std::optional<std::int64_t> model_latency_ms;
  std::optional<std::int64_t> total_latency_ms;
};

struct AuditDetailAuditView {
  std::string audit_id;
  std::string audit_type;
  std::string decision;
  std::string risk_level;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::string app_name;
  std::string host;
  std::optional<std::string> original_content;
  std::optional<std::string> normalized_content;
  std::optional<std::string> result_meta_json;
  std::optional<AuditDetailMetricsView> metrics;
};

struct AuditDetailFeedbackView {
  std::string feedback_id;
  std::string user_action;
  std::optional<std::string> correct_label;
  std::int64_t created_at_ms = 0;
};

struct AuditDetailPanelView {
  AuditDetailTrailView trail;
  AuditDetailAuditView audit;
  std::vector<AuditTrailTimelineItemView> trail_audits;
  std::optional<AuditDetailFeedbackView> feedback;
};

// The risk level of the highest rank; the latest of equals; none for none.
[[nodiscard]] std::optional<std::string> summarize_trail_threat_level(
    const std::vector<AuditTrailTimelineItemView>& items);

struct AuditsPageView {
  std::vector<KpiCardView> kpis;
  AuditFilterOptionsView filters;
  std::vector<AuditListItemView> items;
  PaginationView pagination;
  std::optional<AuditDetailPanelView> selected_audit;
};

struct LiveMonitorDetailView {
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
  std::optional<std::string> current_app_decision;
  std::optional<std::string> current_host_decision;
  std::vector<LiveEventItemView> events;
  std::vector<SignalItemView> signals;
};

struct LiveMonitoringFilterOptionsView {
  std::vector<std::string> signals;
  std::vector<std::string> statuses;
  bool operator==(const LiveMonitoringFilterOptionsView&) const = default;
};

struct LiveMonitoringPageView {
  std::vector<KpiCardView> kpis;
  LiveMonitoringFilterOptionsView filters;
  std::vector<LiveMonitorListItemView> monitors;
  PaginationView pagination;
  std::optional<LiveMonitorDetailView> selected_monitor;
};

// Title and description of a live event from its type, signal type and data.
struct LiveEventText {
  std::string title;
  std::string description;
};
[[nodiscard]] LiveEventText describe_live_event(std::string_view event_type, std::string_view signal_type,
                                                std::string_view data_json);

struct SettingsPageView {
  std::vector<SettingItemView> settings;
  std::vector<PolicyDecisionSummaryView> policy_decisions;
  ProtectionStatusView protection_status;
};

struct PoliciesPageView {
  std::vector<PolicySetSummaryView> policy_sets;
  std::vector<PolicyRuleSummaryView> rules;
  std::vector<DiscoveredRegistryItemView> discovered;
  std::vector<PolicyDefaultView> policy_defaults;
};

void write_json(common::JsonWriter& out, const TrayWindowView& view);
void write_json(common::JsonWriter& out, const DashboardPageView& view);
void write_json(common::JsonWriter& out, const PaginationView& view);
void write_json(common::JsonWriter& out, const AuditFilterOptionsView& view);
void write_json(common::JsonWriter& out, const AuditDetailPanelView& view);
void write_json(common::JsonWriter& out, const AuditsPageView& view);
void write_json(common::JsonWriter& out, const LiveMonitorDetailView& view);
void write_json(common::JsonWriter& out, const LiveMonitoringPageView& view);
void write_json(common::JsonWriter& out, const SettingsPageView& view);
void write_json(common::JsonWriter& out, const PoliciesPageView& view);

}  // namespace views
}  // namespace taviscor::store
