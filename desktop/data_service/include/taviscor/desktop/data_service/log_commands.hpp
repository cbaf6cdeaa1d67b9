#pragma once

// The log-shaped reads of the audit log (a page of it, one audit, two
// counts) and of live monitoring (short-term statistics, recent events, the
// events of one flow). The live reads first remove live data older than five
// minutes. Blocking: run on the blocking pool.

#include "taviscor/desktop/data_service/settings_commands.hpp"
#include "taviscor/store/views/read_model.hpp"

namespace taviscor::desktop::data_service {

// {page?, pageSize?}: non-negative integers; 20 per page from the first.
// Both answer the store's JSON text of the records.
[[nodiscard]] TextAnswer get_activity_logs(const store_state::StoreState* store,
                                           const platform::webview::CommandCall& call);
// {requestId}: the audit as a log record, or "Log not found".
[[nodiscard]] TextAnswer get_log_detail_by_id(const store_state::StoreState* store,
                                              const platform::webview::CommandCall& call);
// Every audit stored.
[[nodiscard]] CommandAnswer get_total_activity_count(const store_state::StoreState* store,
                                                     const platform::webview::CommandCall& call);
// Blocked audits plus blocked policy actions.
[[nodiscard]] CommandAnswer get_blocked_activity_count(const store_state::StoreState* store,
                                                       const platform::webview::CommandCall& call);

// {"ai_flows_detected", "avg_latency": "<one decimal>ms", "monitored_flows"}
// over the last five minutes.
[[nodiscard]] CommandAnswer get_monitoring_stats(const store::views::ReadModel& reads);
// {page?, pageSize?, minSignal?, latestPerFlow? (default true)}: the events of
// the last five minutes, newest first, 20 per page from the first.
[[nodiscard]] CommandAnswer get_monitoring_logs(const store::views::ReadModel& reads,
                                                const platform::webview::CommandCall& call);
// {flowId}: the flow's events, oldest first; none for an unknown flow.
[[nodiscard]] CommandAnswer get_flow_logs(const store::views::ReadModel& reads,
                                          const platform::webview::CommandCall& call);

}  // namespace taviscor::desktop::data_service
