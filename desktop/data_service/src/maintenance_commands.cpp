#include "taviscor/desktop/data_service/maintenance_commands.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/store/maintenance.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::desktop::data_service {
namespace {

using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;

// One line naming what the clear deleted, e.g. "signals=3 live_events=7".
std::string deleted_counts(const std::vector<store::DeletedRows>& deleted) {
  std::string text;
  for (const store::DeletedRows& table : deleted) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{}={}", table.table, table.rows);
  }
  return text;
}

CommandAnswer logged_clear(std::string_view what,
                           const store::Result<std::vector<store::DeletedRows>>& cleared) {
  if (!cleared) return std::unexpected(std::string(cleared.error().message()));
  observability::log_info(fmt::format("[DataService] cleared {}: {}", what, deleted_counts(*cleared)));
  return Json(nullptr);
}

}  // namespace

CommandAnswer clear_monitoring_logs(const store_state::StoreState* state, const CommandCall&) {
  if (state == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  return logged_clear("monitoring logs", store::LiveRepo(state->store).clear_all());
}

CommandAnswer clear_activity_logs(const store_state::StoreState* state, const CommandCall&) {
  if (state == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  return logged_clear("activity logs", store::AuditRepo(state->store).clear_activity_logs());
}

CommandAnswer optimize_database(const store_state::StoreState* state, const CommandCall&) {
  if (state == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  auto connection = state->store.acquire();
  if (!connection) return std::unexpected(std::string(connection.error().message()));
  if (auto done = store::vacuum(connection->connection()); !done) return std::unexpected(done.error().detail);
  return Json(nullptr);
}

}  // namespace taviscor::desktop::data_service
