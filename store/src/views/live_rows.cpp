/*
 * This code derives the status of live flows and the short lists of active apps and hosts. A
 * status follows from a flow's idle time, its current signal and the end of its latest audit. The
 * summaries take the rows in the order given, so that order decides which flow stands for an app
 * or host. They copy the policy effects found in the rows, so effects have to be applied before
 * summarizing.
 */
#include "taviscor/store/views/live_rows.hpp"

#include <unordered_set>

namespace taviscor::store::views {
namespace {

constexpr std::size_t kSummaryLimit = 3;

std::optional<std::string> lookup(const std::unordered_map<std::string, std::string>& map,
                                  const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// A flow that the summaries skip: idle for more than the active window.
bool idle_done(std::string_view status, std::int64_t updated_at, std::int64_t now_ms) {
  // The status alone is not enough: a flow that is "done" through its signal or its audit but was
  // updated recently stays in the summaries.
  return status == "done" && now_ms - updated_at > kActiveIdleMs;
}

}  // namespace

void apply_live_policy_effects(std::vector<LiveJoinedRow>& rows, const PolicyEffects& effects) {
  for (LiveJoinedRow& row : rows) {
    // A name without an effect resets the field, so no earlier value survives a second call.
    row.app_policy = lookup(effects.app, row.app_name);
    row.host_policy = lookup(effects.host, row.host);
  }
}

std::string_view summarize_entity_status(std::string_view current_signal, std::int64_t updated_at,
                                         std::optional<std::int64_t> latest_audit_end_ms,
                                         std::int64_t now_ms) {
  // A flow whose update lies in the future has a negative idle time and
  // counts as active.
  if (now_ms - updated_at > kActiveIdleMs) return "done";
  if (current_signal == "auxiliary_ai_signal" || current_signal == "insufficient_data_extraction_signal") {
    return "ai_detected";
  }
  if (current_signal == "policy_action_signal") return "done";
  if (current_signal == "mcp_extraction_signal" || current_signal == "full_extraction_signal") {
    // The extraction is finished once an audit ended at or after the flow's last update: end 5000
    // with update 4000 is "done", with update 6000 it is "extracted". A missing end counts as 0.
    return latest_audit_end_ms.value_or(0) >= updated_at ? "done" : "extracted";
  }
  return "detecting";
}

std::string_view summarize_monitor_status(const LiveJoinedRow& row, std::int64_t now_ms) {
  return summarize_entity_status(row.current_signal, row.updated_at, row.latest_audit_end_ms, now_ms);
}

std::vector<AppSummaryView> summarize_active_apps(const std::vector<LiveJoinedRow>& rows,
                                                  std::int64_t now_ms) {
  std::vector<AppSummaryView> out;
  // The set holds views into `rows`, which stays unchanged during the loop.
  std::unordered_set<std::string_view> seen;
  for (const LiveJoinedRow& row : rows) {
    if (out.size() >= kSummaryLimit) break;
    const std::string_view status = summarize_monitor_status(row, now_ms);
    if (idle_done(status, row.updated_at, now_ms)) continue;
    // Checked after the idle test, so that an idle flow does not take the place of a later active
    // flow of the same app.
    if (!seen.insert(row.app_id).second) continue;
    out.push_back(AppSummaryView{.live_id = row.live_id,
                                 .app_id = row.app_id,
                                 .app_name = row.app_name,
                                 .process_id = row.process_id,
                                 .status = std::string(status),
                                 .action_state = row.app_policy,
                                 .icon_hint = row.app_name});
  }
  return out;
}

std::vector<HostSummaryView> summarize_active_hosts(const std::vector<LiveJoinedRow>& rows,
                                                    std::int64_t now_ms) {
  std::vector<HostSummaryView> out;
  std::unordered_set<std::string_view> seen;
  for (const LiveJoinedRow& row : rows) {
    if (out.size() >= kSummaryLimit) break;
    const std::string_view status = summarize_monitor_status(row, now_ms);
    if (idle_done(status, row.updated_at, now_ms)) continue;
    // The insert comes last for the same reason as with the apps: only a flow that is listed marks
    // its host as seen.
    if (!seen.insert(row.host_id).second) continue;
    out.push_back(HostSummaryView{.live_id = row.live_id,
                                  .host_id = row.host_id,
                                  .host = row.host,
                                  .display_name = row.host_name,
                                  .status = std::string(status),
                                  .action_state = row.host_policy,
                                  .icon_hint = row.host});
  }
  return out;
}

}  // namespace taviscor::store::views
