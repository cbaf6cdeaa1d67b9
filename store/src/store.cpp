#include "taviscor/store/store.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "connection_setup.hpp"
#include "repos/live/live_prune_gate.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/store/opening.hpp"

namespace taviscor::store {
namespace {

constexpr std::string_view kMemory = ":memory:";

// The file named by a "sqlite:" URL: the text after the prefix up to the
// first "?". The store's URLs carry no query parameters.
std::optional<std::string> database_path(std::string_view url) {
  constexpr std::string_view kPrefix = "sqlite:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  if (url.starts_with("//")) url.remove_prefix(2);
  return std::string(url.substr(0, url.find('?')));
}

}  // namespace

Result<TaviscorStore> TaviscorStore::connect(std::string_view url, const PoolOptions& options) {
  const auto path = database_path(url);
  if (!path || path->empty()) {
    return std::unexpected(StoreError::database(fmt::format("not a database URL: {}", url)));
  }
  const bool on_disk = *path != kMemory;
  // Tighten the file before SQLite creates "-wal" and "-shm": it gives them
  // the database file's mode.
  if (on_disk) restrict_database_file_modes(*path, options.env);
  auto pool =
      ConnectionPool::create(options, [file = *path, env = options.env, faults = options.file_faults] {
        return open_configured_connection(file, OpenMode::read_write, env, faults);
      });
  {
    TAVISCOR_ASSIGN_OR_RETURN(auto first, pool->acquire());
  }
  if (on_disk) restrict_database_file_modes(*path, options.env);
  std::shared_ptr<ConnectionPool> read_pool = pool;
  if (on_disk && options.read_connections > 0) {
    PoolOptions read_options = options;
    read_options.max_connections = options.read_connections;
    // Opened as the writers' are (the file already exists and is in WAL
    // mode by now), then told to refuse writes: the read side never writes.
    read_pool = ConnectionPool::create(
        read_options,
        [file = *path, env = options.env, faults = options.file_faults]() -> Result<Connection> {
          TAVISCOR_ASSIGN_OR_RETURN(auto connection,
                                    open_configured_connection(file, OpenMode::read_write, env, faults));
          TAVISCOR_RETURN_IF_ERROR(connection.execute_script("PRAGMA query_only = 1"));
          return connection;
        });
  }
  return TaviscorStore(std::move(pool), std::move(read_pool), std::make_shared<LivePruneGate>());
}

Result<void> TaviscorStore::migrate() const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(StoreError::migration(connection.error().detail));
  TAVISCOR_RETURN_IF_ERROR(apply_migrations(**connection, store_migrations(), UnknownVersions::ignore));
  // Same connection, outside any transaction: the repair switches foreign
  // keys off on it alone while it rebuilds.
  return repair_context_foreign_keys_to_registries(*connection);
}

Result<void> TaviscorStore::checkpoint_wal() const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, pool_->acquire());
  // Frames a reader still needs stay in the log; that is no failure.
  TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t busy, connection->query_required<std::int64_t>(
                                                         "wal_checkpoint", "PRAGMA wal_checkpoint(PASSIVE)",
                                                         [](const Row& row) { return row.integer("busy"); }));
  static_cast<void>(busy);
  return {};
}

}  // namespace taviscor::store
