#pragma once

// The log-shaped reads of the audit log: a page of it, one audit, two counts.

#include "taviscor/desktop/data_service/settings_commands.hpp"

namespace taviscor::desktop {

// {page?, pageSize?}: non-negative integers; 20 per page from the first.
[[nodiscard]] CommandAnswer get_activity_logs(const StoreState* store,
                                              const platform::webview::CommandCall& call);
// {requestId}: the audit as a log record, or "Log not found".
[[nodiscard]] CommandAnswer get_log_detail_by_id(const StoreState* store,
                                                 const platform::webview::CommandCall& call);
// Every audit stored.
[[nodiscard]] CommandAnswer get_total_activity_count(const StoreState* store,
                                                     const platform::webview::CommandCall& call);
// Blocked audits plus blocked policy actions.
[[nodiscard]] CommandAnswer get_blocked_activity_count(const StoreState* store,
                                                       const platform::webview::CommandCall& call);

}  // namespace taviscor::desktop
