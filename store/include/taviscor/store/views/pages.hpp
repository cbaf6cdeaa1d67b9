#pragma once

// The page objects of the tray window and the dashboard window's pages,
// their inputs, and their JSON form (`to_json`: keys in declared field
// order, absent optionals as null). Pure values; the ReadModel fills them.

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

}  // namespace views

// The fields of each page object: its JSON keys, in order.
template <>
struct RowColumns<views::TrayWindowView> {
  static constexpr std::tuple columns{
      Column{"protection_status", &views::TrayWindowView::protection_status},
      Column{"kpis", &views::TrayWindowView::kpis},
      Column{"active_apps", &views::TrayWindowView::active_apps},
      Column{"active_hosts", &views::TrayWindowView::active_hosts},
      Column{"last_activities", &views::TrayWindowView::last_activities},
  };
};
template <>
struct RowColumns<views::AppPreviewView> {
  static constexpr std::tuple columns{
      Column{"active_items", &views::AppPreviewView::active_items},
      Column{"top_entities", &views::AppPreviewView::top_entities},
  };
};
template <>
struct RowColumns<views::HostPreviewView> {
  static constexpr std::tuple columns{
      Column{"active_items", &views::HostPreviewView::active_items},
      Column{"top_entities", &views::HostPreviewView::top_entities},
  };
};
template <>
struct RowColumns<views::LivePreviewView> {
  static constexpr std::tuple columns{
      Column{"apps", &views::LivePreviewView::apps},
      Column{"hosts", &views::LivePreviewView::hosts},
  };
};
template <>
struct RowColumns<views::DashboardPageView> {
  static constexpr std::tuple columns{
      Column{"kpis", &views::DashboardPageView::kpis},
      Column{"history", &views::DashboardPageView::history},
      Column{"live_preview", &views::DashboardPageView::live_preview},
      Column{"recent_audits", &views::DashboardPageView::recent_audits},
  };
};
template <>
struct RowColumns<views::PaginationView> {
  static constexpr std::tuple columns{
      Column{"page", &views::PaginationView::page},
      Column{"page_size", &views::PaginationView::page_size},
      Column{"total_items", &views::PaginationView::total_items},
      Column{"total_pages", &views::PaginationView::total_pages},
      Column{"has_previous", &views::PaginationView::has_previous},
      Column{"has_next", &views::PaginationView::has_next},
  };
};
template <>
struct RowColumns<views::AuditFilterOptionsView> {
  static constexpr std::tuple columns{
      Column{"apps", &views::AuditFilterOptionsView::apps},
      Column{"hosts", &views::AuditFilterOptionsView::hosts},
      Column{"types", &views::AuditFilterOptionsView::types},
      Column{"decisions", &views::AuditFilterOptionsView::decisions},
  };
};
template <>
struct RowColumns<views::AuditDetailTrailView> {
  static constexpr std::tuple columns{
      Column{"trail_id", &views::AuditDetailTrailView::trail_id},
      Column{"chat_id", &views::AuditDetailTrailView::chat_id},
      Column{"app_name", &views::AuditDetailTrailView::app_name},
      Column{"host", &views::AuditDetailTrailView::host},
      Column{"created_at_ms", &views::AuditDetailTrailView::created_at_ms},
      Column{"ended_at_ms", &views::AuditDetailTrailView::ended_at_ms},
      Column{"final_decision", &views::AuditDetailTrailView::final_decision},
      Column{"threat_level", &views::AuditDetailTrailView::threat_level},
      Column{"risk_score", &views::AuditDetailTrailView::risk_score},
      Column{"audit_count", &views::AuditDetailTrailView::audit_count},
  };
};
template <>
struct RowColumns<views::AuditDetailMetricsView> {
  static constexpr std::tuple columns{
      Column{"detection_latency_ms", &views::AuditDetailMetricsView::detection_latency_ms},
      Column{"model_latency_ms", &views::AuditDetailMetricsView::model_latency_ms},
      Column{"total_latency_ms", &views::AuditDetailMetricsView::total_latency_ms},
  };
};
template <>
struct RowColumns<views::AuditDetailAuditView> {
  static constexpr std::tuple columns{
      Column{"audit_id", &views::AuditDetailAuditView::audit_id},
      Column{"audit_type", &views::AuditDetailAuditView::audit_type},
      Column{"decision", &views::AuditDetailAuditView::decision},
      Column{"risk_level", &views::AuditDetailAuditView::risk_level},
      Column{"started_at_ms", &views::AuditDetailAuditView::started_at_ms},
      Column{"ended_at_ms", &views::AuditDetailAuditView::ended_at_ms},
      Column{"app_name", &views::AuditDetailAuditView::app_name},
      Column{"host", &views::AuditDetailAuditView::host},
      Column{"original_content", &views::AuditDetailAuditView::original_content},
      Column{"normalized_content", &views::AuditDetailAuditView::normalized_content},
      Column{"result_meta_json", &views::AuditDetailAuditView::result_meta_json},
      Column{"metrics", &views::AuditDetailAuditView::metrics},
  };
};
template <>
struct RowColumns<views::AuditDetailFeedbackView> {
  static constexpr std::tuple columns{
      Column{"feedback_id", &views::AuditDetailFeedbackView::feedback_id},
      Column{"user_action", &views::AuditDetailFeedbackView::user_action},
      Column{"correct_label", &views::AuditDetailFeedbackView::correct_label},
      Column{"created_at_ms", &views::AuditDetailFeedbackView::created_at_ms},
  };
};
template <>
struct RowColumns<views::AuditDetailPanelView> {
  static constexpr std::tuple columns{
      Column{"trail", &views::AuditDetailPanelView::trail},
      Column{"audit", &views::AuditDetailPanelView::audit},
      Column{"trail_audits", &views::AuditDetailPanelView::trail_audits},
      Column{"feedback", &views::AuditDetailPanelView::feedback},
  };
};
template <>
struct RowColumns<views::AuditsPageView> {
  static constexpr std::tuple columns{
      Column{"kpis", &views::AuditsPageView::kpis},
      Column{"filters", &views::AuditsPageView::filters},
      Column{"items", &views::AuditsPageView::items},
      Column{"pagination", &views::AuditsPageView::pagination},
      Column{"selected_audit", &views::AuditsPageView::selected_audit},
  };
};
template <>
struct RowColumns<views::LiveMonitorDetailView> {
  static constexpr std::tuple columns{
      Column{"live_id", &views::LiveMonitorDetailView::live_id},
      Column{"trail_id", &views::LiveMonitorDetailView::trail_id},
      Column{"chat_id", &views::LiveMonitorDetailView::chat_id},
      Column{"app_name", &views::LiveMonitorDetailView::app_name},
      Column{"host", &views::LiveMonitorDetailView::host},
      Column{"status", &views::LiveMonitorDetailView::status},
      Column{"phase", &views::LiveMonitorDetailView::phase},
      Column{"current_signal", &views::LiveMonitorDetailView::current_signal},
      Column{"risk_score", &views::LiveMonitorDetailView::risk_score},
      Column{"updated_at_ms", &views::LiveMonitorDetailView::updated_at_ms},
      Column{"current_app_decision", &views::LiveMonitorDetailView::current_app_decision},
      Column{"current_host_decision", &views::LiveMonitorDetailView::current_host_decision},
      Column{"events", &views::LiveMonitorDetailView::events},
      Column{"signals", &views::LiveMonitorDetailView::signals},
  };
};
template <>
struct RowColumns<views::LiveMonitoringFilterOptionsView> {
  static constexpr std::tuple columns{
      Column{"signals", &views::LiveMonitoringFilterOptionsView::signals},
      Column{"statuses", &views::LiveMonitoringFilterOptionsView::statuses},
  };
};
template <>
struct RowColumns<views::LiveMonitoringPageView> {
  static constexpr std::tuple columns{
      Column{"kpis", &views::LiveMonitoringPageView::kpis},
      Column{"filters", &views::LiveMonitoringPageView::filters},
      Column{"monitors", &views::LiveMonitoringPageView::monitors},
      Column{"pagination", &views::LiveMonitoringPageView::pagination},
      Column{"selected_monitor", &views::LiveMonitoringPageView::selected_monitor},
  };
};
template <>
struct RowColumns<views::SettingsPageView> {
  static constexpr std::tuple columns{
      Column{"settings", &views::SettingsPageView::settings},
      Column{"policy_decisions", &views::SettingsPageView::policy_decisions},
      Column{"protection_status", &views::SettingsPageView::protection_status},
  };
};
template <>
struct RowColumns<views::PoliciesPageView> {
  static constexpr std::tuple columns{
      Column{"policy_sets", &views::PoliciesPageView::policy_sets},
      Column{"rules", &views::PoliciesPageView::rules},
      Column{"discovered", &views::PoliciesPageView::discovered},
      Column{"policy_defaults", &views::PoliciesPageView::policy_defaults},
  };
};

}  // namespace taviscor::store
