#pragma once

// The live read model: one flat row per monitored flow, the rule that says
// what a flow is doing right now, and the active app and host summaries.
//
// Pure functions; thread-safe. The queries that fill the rows are
// ReadModel::query_live_joined_rows and ReadModel::query_active_policy_effects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taviscor/store/views/records.hpp"

namespace taviscor::store::views {

// A flow updated within this window counts as live.
inline constexpr std::int64_t kLiveWindowMs = 300'000;
// A flow idle for longer than this is "done".
inline constexpr std::int64_t kActiveIdleMs = 10'000;

// One monitored flow joined with its app and host registry items.
struct LiveJoinedRow {
  std::string live_id;
  std::optional<std::string> trail_id;
  std::optional<std::string> chat_id;
  std::string app_id;
  std::string app_name;  // the app item's key
  std::optional<std::int64_t> process_id;
  std::string host_id;
  std::string host;  // the host item's key
  std::optional<std::string> host_name;
  std::string status;  // as stored
  std::string phase;
  std::string current_signal;
  std::optional<double> risk_score;
  std::int64_t updated_at = 0;
  // Latest end of a trail of the same app, host and chat that ended at or
  // after the flow's last update.
  std::optional<std::int64_t> latest_audit_end_ms;
  std::optional<std::string> app_policy;   // filled by apply_live_policy_effects
  std::optional<std::string> host_policy;  // same
  bool operator==(const LiveJoinedRow&) const = default;
};

// Effect of the active unscoped rule per registry key, one map per kind.
struct PolicyEffects {
  std::unordered_map<std::string, std::string> app;
  std::unordered_map<std::string, std::string> host;
};

// Sets app_policy and host_policy of every row from the maps (absent keys
// give none), replacing what the fields held.
void apply_live_policy_effects(std::vector<LiveJoinedRow>& rows, const PolicyEffects& effects);

// "ai_detected", "extracted", "detecting" or "done" (see live_rows.cpp).
[[nodiscard]] std::string_view summarize_entity_status(std::string_view current_signal,
                                                       std::int64_t updated_at,
                                                       std::optional<std::int64_t> latest_audit_end_ms,
                                                       std::int64_t now_ms);
[[nodiscard]] std::string_view summarize_monitor_status(const LiveJoinedRow& row, std::int64_t now_ms);

// At most three summaries: the newest active flow of each app (of each host),
// in row order. Flows idle for more than 10,000 ms at `now_ms` are left out.
[[nodiscard]] std::vector<AppSummaryView> summarize_active_apps(const std::vector<LiveJoinedRow>& rows,
                                                                std::int64_t now_ms);
[[nodiscard]] std::vector<HostSummaryView> summarize_active_hosts(const std::vector<LiveJoinedRow>& rows,
                                                                  std::int64_t now_ms);

}  // namespace taviscor::store::views
