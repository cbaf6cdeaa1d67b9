#pragma once

// The read side of the store: every query the page views are built from.
//
// A ReadModel is a handle over the store's pool, a wall clock and an
// optional runner for groups of independent reads; it keeps no state and
// may be copied and used from any thread. Each read takes a pooled
// connection for one statement and gives it back, without a transaction of
// its own, so concurrent writers may commit between two reads of one view.
// Every call blocks (run it on a blocking pool); every failure is a
// StoreError, and no partial result is ever returned.
//
//   views::ReadModel reads(store);
//   auto rows = reads.query_live_joined_rows();

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taviscor/platform/clock.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/store/views/audit_lists.hpp"
#include "taviscor/store/views/live_rows.hpp"
#include "taviscor/store/views/pages.hpp"
#include "taviscor/store/views/protection.hpp"
#include "taviscor/store/views/records.hpp"

namespace taviscor::store::views {

// Runs a group of independent reads and returns once every one has
// finished, on threads of the caller's choosing (the desktop's blocking
// pool). Each task is called exactly once. Must be safe for concurrent use.
class ParallelReads {
 public:
  virtual ~ParallelReads() = default;
  virtual void run_all(std::span<const std::function<void()>> tasks) const = 0;
};

// Audits, and of these the ones whose result action is "block".
struct AuditTotals {
  std::int64_t total = 0;
  std::int64_t blocked = 0;
};

struct ReadModelOptions {
  const platform::Clock* clock = nullptr;   // nullptr: the system clock
  const ParallelReads* parallel = nullptr;  // nullptr: the reads of a group run one after another
};

class ReadModel {
 public:
  explicit ReadModel(TaviscorStore store, const ReadModelOptions& options = {});

  // --- live rows -----------------------------------------------------------

  // Flows updated within the last five minutes, newest first (ties in the
  // database's order), with policy effects applied.
  [[nodiscard]] Result<std::vector<LiveJoinedRow>> query_live_joined_rows() const;
  // The same for flows updated at or after `cutoff_ms`.
  [[nodiscard]] Result<std::vector<LiveJoinedRow>> query_live_joined_rows_since(std::int64_t cutoff_ms) const;
  // One flow by live id, with policy effects applied; none when absent.
  [[nodiscard]] Result<std::optional<LiveJoinedRow>> query_live_joined_row(std::string_view live_id) const;
  // Effect of the active unscoped rule of each app and host key: the
  // highest-priority enabled set, then rule priority, then the newest rule,
  // then the smallest rule id wins.
  [[nodiscard]] Result<PolicyEffects> query_active_policy_effects() const;

  // --- audit lists ---------------------------------------------------------

  // One page of the joined audit list, newest first.
  [[nodiscard]] Result<std::vector<AuditJoinedRow>> query_audit_rows(const inputs::AuditPageFilters& filters,
                                                                     std::uint64_t limit,
                                                                     std::uint64_t offset) const;
  // The `limit` most recent audits with their titles and time labels.
  [[nodiscard]] Result<std::vector<RecentAuditItemView>> list_recent_audits(std::uint64_t limit) const;

  // --- protection status and counts ---------------------------------------

  // From the "detection_mode" setting and today's blocks; is_active true.
  [[nodiscard]] Result<ProtectionStatusView> query_protection_status() const;
  // Audits in [from, to) whose result action is "block".
  [[nodiscard]] Result<std::int64_t> count_blocked_audits_between(std::int64_t from_ms,
                                                                  std::int64_t to_ms) const;
  // Policy actions in [from, to) whose decision is "block".
  [[nodiscard]] Result<std::int64_t> count_blocked_policy_actions_between(std::int64_t from_ms,
                                                                          std::int64_t to_ms) const;
  // Both counts from `since_ms` on, added.
  [[nodiscard]] Result<std::int64_t> count_blocked_total_since(std::int64_t since_ms) const;
  // Average latency of live events from `since_ms` on; 0.0 without any.
  [[nodiscard]] Result<double> average_live_latency_since(std::int64_t since_ms) const;

  // --- dashboard ------------------------------------------------------------

  // Audits whose start is in [from, to), and from `since_ms` on.
  [[nodiscard]] Result<std::int64_t> count_audits_between(std::int64_t from_ms, std::int64_t to_ms) const;
  [[nodiscard]] Result<std::int64_t> count_audits_since(std::int64_t since_ms) const;
  // One bar per local day, the last `days` days ending today, oldest first.
  [[nodiscard]] Result<std::vector<HistoryBarView>> build_history_bars(int days) const;
  // Apps or hosts ("app" or "host"; anything else gives none) by blocked
  // count, then total, then key (byte order), at most `limit`.
  [[nodiscard]] Result<std::vector<TopEntityRatioView>> list_top_entity_ratios(std::string_view entity_type,
                                                                               std::size_t limit) const;
  [[nodiscard]] Result<DashboardPageView> get_dashboard_page_view() const;

  // --- audits page -----------------------------------------------------------

  [[nodiscard]] Result<std::uint64_t> count_audit_rows(const inputs::AuditPageFilters& filters) const;
  [[nodiscard]] Result<std::vector<KpiCardView>> build_audit_kpis(std::int64_t since_ms) const;
  [[nodiscard]] Result<AuditFilterOptionsView> query_audit_filter_options() const;
  // None when no audit has the id. An audit whose trail is missing fails
  // (StoreError::Database, "audit trail must exist for stored audit").
  [[nodiscard]] Result<std::optional<AuditDetailPanelView>> get_audit_detail_panel_view(
      std::string_view audit_id) const;
  [[nodiscard]] Result<AuditsPageView> get_audits_page_view(
      const inputs::AuditPageFilters& filters, const std::optional<std::string>& selected_audit_id,
      const std::optional<inputs::ListPaginationInput>& pagination) const;

  // --- live monitoring page --------------------------------------------------

  [[nodiscard]] Result<std::vector<KpiCardView>> build_live_monitoring_kpis(
      const std::vector<LiveJoinedRow>& rows) const;
  // None when the monitor no longer exists.
  [[nodiscard]] Result<std::optional<LiveMonitorDetailView>> get_live_monitor_detail_view(
      std::string_view live_id) const;
  [[nodiscard]] Result<LiveMonitoringPageView> get_live_monitoring_page_view(
      const std::optional<std::string>& selected_live_id, const std::optional<std::string>& preview_type,
      const std::optional<std::string>& preview_id, const inputs::LiveMonitoringPageFilters& filters,
      std::uint64_t page, std::uint64_t page_size) const;

  // --- tray, settings, policies ----------------------------------------------

  // Prunes expired live data first; the protection status is corrected
  // from `proxy` (read once, after the store reads).
  [[nodiscard]] Result<TrayWindowView> get_tray_window_view(const ProxyRuntime& proxy) const;
  [[nodiscard]] Result<SettingsPageView> get_settings_page_view(const ProxyRuntime& proxy) const;
  [[nodiscard]] Result<PoliciesPageView> get_policies_page_view() const;

  // Deletes live data older than five minutes.
  [[nodiscard]] Result<void> prune_live_data() const;

  // The wall clock in Unix ms, and today's local midnight.
  [[nodiscard]] std::int64_t now_ms() const;
  [[nodiscard]] std::int64_t today_start_ms() const;

  [[nodiscard]] const TaviscorStore& store() const { return store_; }

 private:
  // Runs `reads` as one group: all of them through the parallel runner when
  // there is one, else one after another until the first failure. Returns
  // the first failure in group order.
  [[nodiscard]] Result<void> together(std::vector<std::function<Result<void>()>> reads) const;
  // One part for `together`: runs `read` and stores its value in `out`.
  template <typename T, typename Read>
  [[nodiscard]] static std::function<Result<void>()> read_into(T& out, Read read) {
    return [&out, read = std::move(read)]() -> Result<void> {
      TAVISCOR_ASSIGN_OR_RETURN(out, read());
      return {};
    };
  }

  // The live rows the active summaries can show: flows updated within the
  // last 10,000 ms (and later). A flow idle for longer is "done" and left
  // out of every summary, so the summaries equal those of the full window.
  [[nodiscard]] Result<std::vector<LiveJoinedRow>> query_active_rows() const;
  // Which registry items the rows of query_live_rows were joined with: for
  // each row the numbers (below `items`) of its app item and its host item,
  // so that the policy effects are looked up once per item, not per row.
  struct LiveRowItems {
    std::vector<std::array<std::uint32_t, 2>> of_row;  // {app, host}
    std::size_t items = 0;
  };
  // The flows updated at or after `cutoff_ms` joined with their app and
  // host items, newest first, without policy effects. With
  // `trail_ends_from`, the latest trail end is read only where the live
  // status can depend on it: extraction flows updated at or after that
  // time; elsewhere it is left absent. `items`, when given, receives the
  // rows' registry items.
  [[nodiscard]] Result<std::vector<LiveJoinedRow>> query_live_rows(
      std::int64_t cutoff_ms, std::optional<std::int64_t> trail_ends_from,
      LiveRowItems* items = nullptr) const;
  // The live window as the live monitoring page lists it: for each flow
  // only what its status, the filter options and the selection need.
  struct LiveListing {
    struct Flow {
      std::size_t signal = 0;  // index into `signals`
      std::int64_t updated_at = 0;
      std::optional<std::int64_t> latest_audit_end_ms;
    };
    std::vector<Flow> flows;             // newest first, as query_live_rows has them
    std::vector<std::string> signals;    // each current signal once
    std::optional<std::size_t> target;   // the flow of the live id asked for
    std::optional<std::size_t> preview;  // the newest flow of the app or host asked for
  };
  struct LiveSelection {
    std::optional<std::string> live_id;
    std::optional<std::string> preview_type;
    std::optional<std::string> preview_id;
  };
  // Reads the flows as query_live_rows does (same joins, order and
  // errors) without copying them, hands them to `choose`, and returns the
  // full rows of the flows it picked (indices into the listing), read in
  // the same snapshot. The rows lack policy effects.
  [[nodiscard]] Result<std::vector<LiveJoinedRow>> query_live_listing(
      std::int64_t cutoff_ms, std::int64_t trail_ends_from, const LiveSelection& selection,
      const std::function<std::vector<std::size_t>(const LiveListing&)>& choose) const;
  // The live page's three counts of today; the cards follow from them and
  // the number of monitors, which the listing gives.
  struct LiveKpiCounts {
    std::int64_t signals_today = 0;
    std::int64_t analyzed_today = 0;
    std::int64_t blocked_today = 0;
  };
  [[nodiscard]] Result<LiveKpiCounts> count_live_kpis() const;
  [[nodiscard]] static std::vector<KpiCardView> live_monitoring_kpi_cards(std::size_t monitors,
                                                                          const LiveKpiCounts& counts);
  [[nodiscard]] Result<std::vector<KpiCardView>> build_live_monitoring_kpis_for(std::size_t monitors) const;
  // The same with the policy effects applied.
  [[nodiscard]] Result<std::vector<LiveJoinedRow>> query_live_rows_with_effects(
      std::int64_t cutoff_ms, std::optional<std::int64_t> trail_ends_from) const;
  // The earliest update of a flow whose status can depend on its latest
  // trail end in a view read now: idle for at most 10,000 ms at the view's
  // later reading of the clock, with a second to spare for a clock stepped
  // back in between.
  [[nodiscard]] std::int64_t status_horizon_ms() const;
  // Audits, and blocked audits, whose start is in [from, to): whole quarter
  // hours from the schema's time totals, the ragged ends from the audits.
  [[nodiscard]] Result<AuditTotals> audit_totals_between(std::int64_t from_ms, std::int64_t to_ms) const;
  // Audits the list shows (those of a trail whose app and host are items
  // of their kinds) and all audits, from the totals: when both agree, every
  // audit is listed and the list's counts and positions are the audits'
  // own.
  struct ListedAudits {
    std::int64_t listed = 0;
    std::int64_t all = 0;
    [[nodiscard]] bool every_audit_listed() const { return listed == all; }
  };
  [[nodiscard]] Result<ListedAudits> listed_audit_totals() const;
  // The count of `filters` by a walk over the audits.
  [[nodiscard]] Result<std::uint64_t> count_audit_rows_by_walk(const inputs::AuditPageFilters& filters) const;
  // Whether a page filtered by app or host key is cheaper read from the
  // key's items than by walking all audits newest first.
  [[nodiscard]] Result<bool> page_from_key_side(const inputs::AuditPageFilters& filters, std::uint64_t limit,
                                                std::uint64_t offset) const;

  TaviscorStore store_;   // the store's read side (TaviscorStore::reader)
  TaviscorStore writer_;  // the store itself, for the live data's prune
  const platform::Clock* clock_;
  const ParallelReads* parallel_;
};

}  // namespace taviscor::store::views
