#include "taviscor/desktop/data_service/maintenance_commands.hpp"

#include <initializer_list>
#include <string_view>

#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::desktop {
namespace {

using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;

// Runs the fixed statements on one connection inside one write transaction:
// either every table is emptied or, on the first failure, none is.
CommandAnswer delete_all_in_one_transaction(const StoreState* state,
                                            std::initializer_list<std::string_view> statements) {
  if (state == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  auto connection = state->store.acquire();
  if (!connection) return std::unexpected(std::string(connection.error().message()));
  auto tx = store::Transaction::begin(connection->connection(), store::TransactionKind::immediate);
  if (!tx) return std::unexpected(std::string(tx.error().message()));
  for (std::string_view statement : statements) {
    if (auto done = tx->connection().execute(statement); !done) {
      tx->rollback();
      return std::unexpected(std::string(done.error().message()));
    }
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::string(committed.error().message()));
  return Json(nullptr);
}

}  // namespace

CommandAnswer clear_monitoring_logs(const StoreState* state, const CommandCall&) {
  return delete_all_in_one_transaction(state,
                                       {"DELETE FROM signals", "DELETE FROM live_events", "DELETE FROM live_monitoring"});
}

CommandAnswer clear_activity_logs(const StoreState* state, const CommandCall&) {
  return delete_all_in_one_transaction(
      state, {"DELETE FROM feedback", "DELETE FROM audit_content", "DELETE FROM metrics", "DELETE FROM audits",
            "DELETE FROM audit_results", "DELETE FROM audit_trails"});
}

CommandAnswer optimize_database(const StoreState* state, const CommandCall&) {
  if (state == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  auto connection = state->store.acquire();
  if (!connection) return std::unexpected(std::string(connection.error().message()));
  if (auto done = connection->connection().execute("VACUUM"); !done) return std::unexpected(done.error().detail);
  return Json(nullptr);
}

}  // namespace taviscor::desktop
