#pragma once

// Clearing the live monitoring data or the audit log, and compacting the
// database file.

#include "taviscor/desktop/data_service/settings_commands.hpp"

namespace taviscor::desktop::data_service {

// Every signal, live event and flow, in one transaction: a failure deletes
// nothing. Registries and audits stay.
[[nodiscard]] CommandAnswer clear_monitoring_logs(const store_state::StoreState* store,
                                                  const platform::webview::CommandCall& call);
// Every audit and the rows hanging off it, in one transaction: a failure
// deletes nothing. Policy actions, registries, policies and settings stay.
[[nodiscard]] CommandAnswer clear_activity_logs(const store_state::StoreState* store,
                                                const platform::webview::CommandCall& call);
// VACUUM; a failure answers with the database's own message.
[[nodiscard]] CommandAnswer optimize_database(const store_state::StoreState* store,
                                              const platform::webview::CommandCall& call);

}  // namespace taviscor::desktop::data_service
