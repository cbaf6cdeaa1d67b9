/*
 * Defines the value records that the store's queries and page views fill, and for each a table
 * pairing its JSON keys with member pointers. Once filled, a record is compared by value or handed
 * to to_json, which passes it on to record_json; the RowColumns specialization for the record's
 * type supplies the keys and their order. The tables stand after the views namespace closes
 * because RowColumns belongs to the enclosing one. A new field joins the comparison by itself but
 * reaches the JSON only when its table names it, so a struct and its table have to change
 * together.
 */
#pragma once

// The plain records every page view is built from, and their JSON form.
//
// Each record is a flat value type that owns its fields. `to_json` writes
// one record as a JSON object by its column table (columns.hpp): keys in
// the declared order of its fields, an absent optional as null (no key is
// ever left out), a double that is not finite as null. The two `updated_at`
// fields held as text carry Unix milliseconds as decimal text; the integer
// ones are numbers.
//
// Strings and numbers go through the project's canonical writer
// (common::JsonWriter). Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/store/columns.hpp"

namespace taviscor::store {
namespace views {

// query_protection_status fills this from stored data with is_active set to true, so until
// apply_runtime_protection_status has run the flag says nothing about the proxy. With a stopped
// proxy that call leaves status "danger" and is_active false, whatever the query gave.
struct ProtectionStatusView {
  std::string status;  // "protecting", "monitoring" or "danger"
  // Scalars carry an initializer throughout these records: a default-initialized record would
  // otherwise hold an indeterminate value here, while strings and optionals start out empty by
  // themselves.
  bool is_active = false;
  std::string status_label;  // "Protecting", "Monitoring" or "Danger"
  // Defaulted, so it compares the fields in declaration order, picks up added ones and also
  // provides !=.
  bool operator==(const ProtectionStatusView&) const = default;
};

// sync_monitoring_kpi_statuses selects cards by the exact text in status and rewrites it together
// with status_label. A card it has turned to "inactive" no longer matches, so a later pass with a
// running sidecar does not bring it back; each correction has to start from freshly built cards.
struct KpiCardView {
  std::string key;
  std::string label;
  // Text even where the card shows a count, because the same field also carries the wording of the
  // "current_status" card.
  std::string value;
  // Absent and empty differ in this and the other optionals: an absent subtext is written as null,
  // an empty string as "". Reset the optional to clear it.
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
  // Leave it absent when there is no process id; 0 would be written as a number and read as an id.
  std::optional<std::int64_t> process_id;
  std::string status;
  std::optional<std::string> action_state;
  std::optional<std::string> icon_hint;
  bool operator==(const AppSummaryView&) const = default;
};

// Unlike an app summary, which has one required name, this has a required host and a display_name
// that may be absent, so code that shows it has to handle the null.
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

// Nearly all fields are strings, so values given by position in the wrong order still compile. The
// order also differs from AuditListItemView: here app_name and host come last, there they come
// before decision.
struct RecentAuditItemView {
  std::string audit_id;
  std::string trail_id;
  std::string title;
  std::string audit_type;
  std::string decision;
  std::string risk_level;
  std::int64_t timestamp_ms = 0;
  // Held beside timestamp_ms and not recomputed from it, so changing one leaves the other as it
  // was. Equality covers both: the same audit with another label compares unequal.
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

// Has no field for the trail, so whoever holds the list must know which trail the audits belong
// to.
struct AuditTrailTimelineItemView {
  std::string audit_id;
  std::string audit_type;
  std::string decision;
  std::string risk_level;
  std::int64_t started_at_ms = 0;
  // Null in the JSON means no latency is recorded, which is not the same as a latency of 0 ms.
  std::optional<std::int64_t> total_latency_ms;
  bool operator==(const AuditTrailTimelineItemView&) const = default;
};

struct HistoryBarView {
  // Month and day are zero-padded, so for four-digit years the byte order of the keys is the order
  // of the days.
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
  // Has to stay finite. A division such as 0.0 / 0.0 gives NaN, which is written as null and makes
  // the record unequal even to its own copy, so an entity with no counts needs a plain number such
  // as the default.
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
  // Fixed when the view is built, and dependent on the clock as well as the stored flow. A flow
  // updated at 50,000 ms and read at 60,001 ms has been idle for more than 10,000 ms and is
  // "done", although nothing was written in between.
  std::string status;
  std::string phase;
  std::string current_signal;
  // A reader of the JSON cannot tell an absent score from one that is not finite, since both
  // become null.
  std::optional<double> risk_score;
  std::int64_t updated_at_ms = 0;
  bool operator==(const LiveMonitorListItemView&) const = default;
};

// A copy of one item, as the live monitoring page takes its page slice.
[[nodiscard]] LiveMonitorListItemView copy_live_monitor_item(const LiveMonitorListItemView& item);

struct LiveEventItemView {
  std::string event_id;
  std::string event_type;
  std::string signal_type;
  std::string title;
  std::string description;
  std::int64_t timestamp_ms = 0;
  std::optional<double> latency_ms;
  // A string field like the others, so the JSON holds the payload as quoted, escaped text and not
  // as a nested object; a reader has to parse it a second time.
  std::string payload_json;  // the stored event data, unchanged
  bool operator==(const LiveEventItemView&) const = default;
};

struct SignalItemView {
  std::string signal_id;
  std::string detector;
  std::string gate;
  // An absent score is null, while 0.0 is a real score; triggered is a separate field and is not
  // derived from it here.
  std::optional<double> score;
  bool triggered = false;
  std::int64_t created_at_ms = 0;
  // May be absent, unlike payload_json of a live event, so readers must check for null before they
  // parse the text.
  std::optional<std::string> meta_json;
  bool operator==(const SignalItemView&) const = default;
};

struct SettingItemView {
  std::string key;
  std::string value;       // JSON text, as stored
  // Convert to a number before ordering by it: as text "999" sorts after "1000".
  std::string updated_at;  // decimal text
  bool operator==(const SettingItemView&) const = default;
};

struct PolicyDecisionSummaryView {
  std::string identifier;
  std::string item_type;
  std::string decision;
  // A JSON string here, whereas the key of the same name in PolicyRuleSummaryView is a JSON
  // number, so one reader cannot treat both alike.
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
  // The type does not tie this to scope_kind: either can be absent without the other, and each is
  // then written as null.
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

// A page record, or a list of them, as compact JSON text.
template <typename T>
[[nodiscard]] std::string to_json(const T& value) {
  // Instantiated only where a caller uses it, which is why the tables can follow further down.
  // Nothing between here and a record's table may call to_json for that record, because a
  // specialization has to be declared before its first use.
  return record_json(value);
}

}  // namespace views

// The fields of each record, in order: its JSON keys, and for the records a
// query fills as they are (the settings page's decisions, the policies
// page's rules, a trail's audits, history days), the result columns they
// are read from.
template <>
struct RowColumns<views::ProtectionStatusView> {
  // A tuple because pointers to members of different types are themselves of different types. As a
  // static constexpr member it is implicitly inline, so many sources can include the header. A
  // stopped proxy's state reads {"status":"danger","is_active":false,"status_label":"Danger"}.
  static constexpr std::tuple columns{
      Column{"status", &views::ProtectionStatusView::status},
      Column{"is_active", &views::ProtectionStatusView::is_active},
      Column{"status_label", &views::ProtectionStatusView::status_label},
  };
};
template <>
struct RowColumns<views::KpiCardView> {
  // A card with only its three required texts still has seven keys, the last four of them null.
  static constexpr std::tuple columns{
      Column{"key", &views::KpiCardView::key},
      Column{"label", &views::KpiCardView::label},
      Column{"value", &views::KpiCardView::value},
      Column{"subtext", &views::KpiCardView::subtext},
      Column{"status", &views::KpiCardView::status},
      Column{"status_label", &views::KpiCardView::status_label},
      Column{"icon", &views::KpiCardView::icon},
  };
};
template <>
struct RowColumns<views::AppSummaryView> {
  static constexpr std::tuple columns{
      Column{"live_id", &views::AppSummaryView::live_id},
      Column{"app_id", &views::AppSummaryView::app_id},
      Column{"app_name", &views::AppSummaryView::app_name},
      Column{"process_id", &views::AppSummaryView::process_id},
      Column{"status", &views::AppSummaryView::status},
      Column{"action_state", &views::AppSummaryView::action_state},
      Column{"icon_hint", &views::AppSummaryView::icon_hint},
  };
};
template <>
struct RowColumns<views::HostSummaryView> {
  // The compiler does not check a key against its pointer: with the pointers of host_id and host
  // swapped this would still build and write each value under the other's key.
  static constexpr std::tuple columns{
      Column{"live_id", &views::HostSummaryView::live_id},
      Column{"host_id", &views::HostSummaryView::host_id},
      Column{"host", &views::HostSummaryView::host},
      Column{"display_name", &views::HostSummaryView::display_name},
      Column{"status", &views::HostSummaryView::status},
      Column{"action_state", &views::HostSummaryView::action_state},
      Column{"icon_hint", &views::HostSummaryView::icon_hint},
  };
};
template <>
struct RowColumns<views::RecentAuditItemView> {
  static constexpr std::tuple columns{
      Column{"audit_id", &views::RecentAuditItemView::audit_id},
      Column{"trail_id", &views::RecentAuditItemView::trail_id},
      Column{"title", &views::RecentAuditItemView::title},
      Column{"audit_type", &views::RecentAuditItemView::audit_type},
      Column{"decision", &views::RecentAuditItemView::decision},
      Column{"risk_level", &views::RecentAuditItemView::risk_level},
      Column{"timestamp_ms", &views::RecentAuditItemView::timestamp_ms},
      Column{"time_label", &views::RecentAuditItemView::time_label},
      Column{"app_name", &views::RecentAuditItemView::app_name},
      Column{"host", &views::RecentAuditItemView::host},
  };
};
template <>
struct RowColumns<views::AuditListItemView> {
  static constexpr std::tuple columns{
      Column{"audit_id", &views::AuditListItemView::audit_id},
      Column{"trail_id", &views::AuditListItemView::trail_id},
      Column{"chat_id", &views::AuditListItemView::chat_id},
      Column{"title", &views::AuditListItemView::title},
      Column{"audit_type", &views::AuditListItemView::audit_type},
      Column{"app_name", &views::AuditListItemView::app_name},
      Column{"host", &views::AuditListItemView::host},
      Column{"decision", &views::AuditListItemView::decision},
      Column{"risk_level", &views::AuditListItemView::risk_level},
      Column{"timestamp_ms", &views::AuditListItemView::timestamp_ms},
  };
};
template <>
struct RowColumns<views::AuditTrailTimelineItemView> {
  // The keys double as result columns of the query for a trail's audits, so renaming one changes
  // both the JSON and what that query has to return.
  static constexpr std::tuple columns{
      Column{"audit_id", &views::AuditTrailTimelineItemView::audit_id},
      Column{"audit_type", &views::AuditTrailTimelineItemView::audit_type},
      Column{"decision", &views::AuditTrailTimelineItemView::decision},
      Column{"risk_level", &views::AuditTrailTimelineItemView::risk_level},
      Column{"started_at_ms", &views::AuditTrailTimelineItemView::started_at_ms},
      Column{"total_latency_ms", &views::AuditTrailTimelineItemView::total_latency_ms},
  };
};
template <>
struct RowColumns<views::HistoryBarView> {
  // Also read straight from a query's result, so these names must agree with its columns.
  static constexpr std::tuple columns{
      Column{"day_key", &views::HistoryBarView::day_key},
      Column{"label", &views::HistoryBarView::label},
      Column{"total_audits", &views::HistoryBarView::total_audits},
      Column{"blocked_audits", &views::HistoryBarView::blocked_audits},
  };
};
template <>
struct RowColumns<views::TopEntityRatioView> {
  static constexpr std::tuple columns{
      Column{"entity_type", &views::TopEntityRatioView::entity_type},
      Column{"entity_id", &views::TopEntityRatioView::entity_id},
      Column{"label", &views::TopEntityRatioView::label},
      Column{"approved_count", &views::TopEntityRatioView::approved_count},
      Column{"blocked_count", &views::TopEntityRatioView::blocked_count},
      Column{"approved_ratio", &views::TopEntityRatioView::approved_ratio},
      Column{"blocked_ratio", &views::TopEntityRatioView::blocked_ratio},
  };
};
template <>
struct RowColumns<views::LiveMonitorListItemView> {
  static constexpr std::tuple columns{
      Column{"live_id", &views::LiveMonitorListItemView::live_id},
      Column{"trail_id", &views::LiveMonitorListItemView::trail_id},
      Column{"chat_id", &views::LiveMonitorListItemView::chat_id},
      Column{"app_name", &views::LiveMonitorListItemView::app_name},
      Column{"host", &views::LiveMonitorListItemView::host},
      Column{"status", &views::LiveMonitorListItemView::status},
      Column{"phase", &views::LiveMonitorListItemView::phase},
      Column{"current_signal", &views::LiveMonitorListItemView::current_signal},
      Column{"risk_score", &views::LiveMonitorListItemView::risk_score},
      Column{"updated_at_ms", &views::LiveMonitorListItemView::updated_at_ms},
  };
};
template <>
struct RowColumns<views::LiveEventItemView> {
  static constexpr std::tuple columns{
      Column{"event_id", &views::LiveEventItemView::event_id},
      Column{"event_type", &views::LiveEventItemView::event_type},
      Column{"signal_type", &views::LiveEventItemView::signal_type},
      Column{"title", &views::LiveEventItemView::title},
      Column{"description", &views::LiveEventItemView::description},
      Column{"timestamp_ms", &views::LiveEventItemView::timestamp_ms},
      Column{"latency_ms", &views::LiveEventItemView::latency_ms},
      Column{"payload_json", &views::LiveEventItemView::payload_json},
  };
};
template <>
struct RowColumns<views::SignalItemView> {
  static constexpr std::tuple columns{
      Column{"signal_id", &views::SignalItemView::signal_id},
      Column{"detector", &views::SignalItemView::detector},
      Column{"gate", &views::SignalItemView::gate},
      Column{"score", &views::SignalItemView::score},
      Column{"triggered", &views::SignalItemView::triggered},
      Column{"created_at_ms", &views::SignalItemView::created_at_ms},
      Column{"meta_json", &views::SignalItemView::meta_json},
  };
};
template <>
struct RowColumns<views::SettingItemView> {
  static constexpr std::tuple columns{
      Column{"key", &views::SettingItemView::key},
      Column{"value", &views::SettingItemView::value},
      Column{"updated_at", &views::SettingItemView::updated_at},
  };
};
template <>
struct RowColumns<views::PolicyDecisionSummaryView> {
  // Shared between the JSON and the settings page's query for decisions; a rename has to reach
  // both.
  static constexpr std::tuple columns{
      Column{"identifier", &views::PolicyDecisionSummaryView::identifier},
      Column{"item_type", &views::PolicyDecisionSummaryView::item_type},
      Column{"decision", &views::PolicyDecisionSummaryView::decision},
      Column{"updated_at", &views::PolicyDecisionSummaryView::updated_at},
  };
};
template <>
struct RowColumns<views::PolicySetSummaryView> {
  static constexpr std::tuple columns{
      Column{"id", &views::PolicySetSummaryView::id},
      Column{"name", &views::PolicySetSummaryView::name},
      Column{"enabled", &views::PolicySetSummaryView::enabled},
      Column{"rule_count", &views::PolicySetSummaryView::rule_count},
  };
};
template <>
struct RowColumns<views::PolicyRuleSummaryView> {
  // These names serve the policies page's rule query as well as the JSON, so the nullable columns
  // there must match the optional fields here.
  static constexpr std::tuple columns{
      Column{"id", &views::PolicyRuleSummaryView::id},
      Column{"policy_set_id", &views::PolicyRuleSummaryView::policy_set_id},
      Column{"registry_key", &views::PolicyRuleSummaryView::registry_key},
      Column{"kind", &views::PolicyRuleSummaryView::kind},
      Column{"display_name", &views::PolicyRuleSummaryView::display_name},
      Column{"description", &views::PolicyRuleSummaryView::description},
      Column{"scope_key", &views::PolicyRuleSummaryView::scope_key},
      Column{"scope_kind", &views::PolicyRuleSummaryView::scope_kind},
      Column{"effect", &views::PolicyRuleSummaryView::effect},
      Column{"updated_at", &views::PolicyRuleSummaryView::updated_at},
  };
};
template <>
struct RowColumns<views::DiscoveredRegistryItemView> {
  static constexpr std::tuple columns{
      Column{"id", &views::DiscoveredRegistryItemView::id},
      Column{"kind", &views::DiscoveredRegistryItemView::kind},
      Column{"key", &views::DiscoveredRegistryItemView::key},
      Column{"display_name", &views::DiscoveredRegistryItemView::display_name},
      Column{"description", &views::DiscoveredRegistryItemView::description},
      Column{"vendor", &views::DiscoveredRegistryItemView::vendor},
      Column{"category", &views::DiscoveredRegistryItemView::category},
  };
};
template <>
struct RowColumns<views::PolicyDefaultView> {
  static constexpr std::tuple columns{
      Column{"request_kind", &views::PolicyDefaultView::request_kind},
      Column{"effect", &views::PolicyDefaultView::effect},
      Column{"updated_at", &views::PolicyDefaultView::updated_at},
  };
};

}  // namespace taviscor::store
