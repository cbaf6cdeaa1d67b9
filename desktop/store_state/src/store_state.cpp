#include "taviscor/desktop/store_state/store_state.hpp"

#include "taviscor/observability/logger.hpp"
#include "taviscor/store/repos/legacy_activity.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::desktop {
namespace {

observability::ErrorEnvelope store_failure(std::string code, std::string message, const store::StoreError& error,
                            const std::string& url) {
  observability::ErrorEnvelope envelope = observability::build_startup_error(std::move(code), std::move(message), std::string(error.message()));
  (*envelope.details)["database_url"] = url;
  return envelope;
}

}  // namespace

std::optional<observability::ErrorEnvelope> initialize_store_state(const platform::webview::AppHandle& app,
                                                    const std::filesystem::path& database_path) {
  const std::string url = "sqlite:" + database_path.string();
  auto opened = store::TaviscorStore::connect(url);
  if (!opened) {
    return store_failure("desktop.startup.store_connect_failed", "Failed to initialize local database", opened.error(),
                         url);
  }
  if (auto migrated = opened->migrate(); !migrated) {
    return store_failure("desktop.startup.store_migrate_failed", "Failed to prepare local database", migrated.error(),
                         url);
  }
  app.manage(StoreState{*opened});
  auto activity = store::migrate_legacy_activity_logs(*opened);
  if (!activity) {
    return store_failure("desktop.startup.activity_log_migration_failed", "Failed to prepare activity history",
                         activity.error(), url);
  }
  if (*activity > 0) observability::log_info("[Startup] Migrated " + std::to_string(*activity) + " legacy activity logs into the store");
  auto monitoring = store::migrate_legacy_monitoring_logs(*opened);
  if (!monitoring) {
    return store_failure("desktop.startup.monitoring_log_migration_failed", "Failed to prepare monitoring history",
                         monitoring.error(), url);
  }
  if (*monitoring > 0) {
    observability::log_info("[Startup] Migrated " + std::to_string(*monitoring) + " legacy monitoring logs into the store");
  }
  return std::nullopt;
}

}  // namespace taviscor::desktop
