/*
 * Brings the local database up in a fixed order and stops at the first step that fails, handing
 * back an envelope with that step's own code. Every step works on the same opened store, and the
 * url built at the start is attached to each failure. The state is registered between the
 * migration and the two imports, so a failed import returns an error although StoreState is
 * already managed. Unreadable rows and a busy checkpoint are only logged and do not stop the
 * start.
 */
#include "taviscor/desktop/store_state/store_state.hpp"

#include "taviscor/observability/logger.hpp"
#include "taviscor/store/repos/legacy_activity.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::desktop::store_state {
namespace {

observability::ErrorEnvelope store_failure(std::string code, std::string message,
                                           const store::StoreError& error, const std::string& url) {
  observability::ErrorEnvelope envelope =
      observability::build_startup_error(std::move(code), std::move(message), std::string(error.message()));
  (*envelope.details)["database_url"] = url;
  return envelope;
}

// The import is complete; only the log still holds older frames until
// SQLite reuses it.
void log_busy_checkpoint(const store::LegacyImport& import, std::string_view what) {
  if (!import.checkpoint_busy) return;
  observability::log_error(
      "[Startup] The database was busy: the write-ahead log was not emptied after the legacy " +
      std::string(what) + " import");
}

}  // namespace

std::optional<observability::ErrorEnvelope> initialize_store_state(
    const platform::webview::AppHandle& app, const std::filesystem::path& database_path) {
  // For the path /data/app.db this gives "sqlite:/data/app.db", the text that later stands under
  // "database_url" in a failure's details.
  const std::string url = "sqlite:" + database_path.string();
  auto opened = store::TaviscorStore::connect(url);
  if (!opened) {
    return store_failure("desktop.startup.store_connect_failed", "Failed to initialize local database",
                         opened.error(), url);
  }
  if (auto migrated = opened->migrate(); !migrated) {
    return store_failure("desktop.startup.store_migrate_failed", "Failed to prepare local database",
                         migrated.error(), url);
  }
  // Passes a copy because both imports below still use `opened`; moving it here would leave them a
  // moved-from store. Registering after migrate() keeps users of the state from meeting the old
  // schema.
  app.manage(StoreState{*opened});
  auto activity = store::migrate_legacy_activity_logs(*opened);
  if (!activity) {
    return store_failure("desktop.startup.activity_log_migration_failed",
                         "Failed to prepare activity history", activity.error(), url);
  }
  // Zero imported rows log nothing, so a start with nothing left to import stays quiet.
  if (activity->imported > 0) {
    observability::log_info("[Startup] Migrated " + std::to_string(activity->imported) +
                            " legacy activity logs into the store");
  }
  if (activity->kept_unreadable > 0) {
    observability::log_error(
        "[Startup] Kept " + std::to_string(activity->kept_unreadable) +
        " legacy activity logs whose timestamp cannot be read in activity_logs; they were not migrated");
  }
  log_busy_checkpoint(*activity, "activity");
  // Reached only when the activity import succeeded; its failure leaves the monitoring tables
  // untouched in this run.
  auto monitoring = store::migrate_legacy_monitoring_logs(*opened);
  if (!monitoring) {
    return store_failure("desktop.startup.monitoring_log_migration_failed",
                         "Failed to prepare monitoring history", monitoring.error(), url);
  }
  if (monitoring->imported > 0) {
    observability::log_info("[Startup] Migrated " + std::to_string(monitoring->imported) +
                            " legacy monitoring logs into the store");
  }
  log_busy_checkpoint(*monitoring, "monitoring");
  return std::nullopt;
}

}  // namespace taviscor::desktop::store_state
