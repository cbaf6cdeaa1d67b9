/*
 * Opens the local database, migrates it and registers the store with the application, in that
 * order. The result is empty on success, otherwise an error envelope for the startup.
 */
#include "taviscor/desktop/store_state.hpp"

#include "taviscor/desktop/logger.hpp"

namespace taviscor::desktop {
namespace {

ErrorEnvelope store_failure(std::string code, std::string message, const store::StoreError& error,
                            const std::string& url) {
  // The next line dereferences details, so build_startup_error has to return an envelope with it
  // set.
  ErrorEnvelope envelope = build_startup_error(std::move(code), std::move(message), std::string(error.message()));
  (*envelope.details)["database_url"] = url;
  return envelope;
}

}  // namespace

std::optional<ErrorEnvelope> initialize_store_state(const platform::webview::AppHandle& app,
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
  // Reached only after a successful migration; a failed opening therefore leaves no StoreState
  // registered.
  app.manage(StoreState{*opened});
  log_message(LogLevel::info, true, "[Startup] importing the older activity and monitoring tables is not built yet");
  return std::nullopt;
}

}  // namespace taviscor::desktop
