#pragma once

// The local store: one SQLite database file behind a small connection pool.
//
//   auto store = store::TaviscorStore::connect("sqlite:" + path.string());
//   if (!store) return fail(store.error().message());
//   if (auto migrated = store->migrate(); !migrated) ...
//   auto connection = store->acquire();   // lent for one statement or transaction
//
// A TaviscorStore is a handle: copying it gives a second handle on the same
// pool, never a second pool. Handles may be used from any thread.
//
// Every call here blocks (disk, SQLite locks up to the 5000 ms busy time-out,
// the pool's 30 s wait): the store's API is synchronous. The desktop
// application runs it on its own blocking pool, never on the asynchronous
// runtime's workers.

#include <memory>
#include <string_view>

#include "taviscor/store/error.hpp"
#include "taviscor/store/pool.hpp"

namespace taviscor::store {

struct LivePruneGate;

class TaviscorStore {
 public:
  // Opens the pool on `url` ("sqlite:" followed by the file's path, or
  // "sqlite::memory:"). The file must exist: the store never creates it (the
  // application's preload does, with a private mode). The first connection is
  // opened and set up at once, so a missing or unreadable file, one that
  // cannot be written (read-only file system, immutable file, no write
  // permission for its owner) or a failing pragma fails here with
  // StoreError::Database. The file and its "-wal" and "-shm" files lose
  // every permission of group and others (0644 becomes 0600; a failure there
  // is ignored); no permission is ever added.
  [[nodiscard]] static Result<TaviscorStore> connect(std::string_view url, const PoolOptions& options = {});

  // Applies the store's migration list (1001..1020; older versions recorded
  // in the file are ignored), then, on the same connection, the foreign-key
  // repair of `audit_trails` and `live_monitoring` (opening.hpp).
  // StoreError::Migration when the list fails, StoreError::Database when
  // the repair does.
  [[nodiscard]] Result<void> migrate() const;

  // Copies what the write-ahead log holds into the database file as far as
  // no reader still needs it, without waiting for the writers (SQLite's
  // passive checkpoint), on a pooled connection. Each connection does this
  // itself after a commit that leaves the log over 1000 pages, in the
  // committing thread; a writer that commits many large transactions (the
  // audit path's batches) leaves it to a call here on another thread, so
  // that the file's flush to disk does not hold its next batch back.
  [[nodiscard]] Result<void> checkpoint_wal() const;

  // A pooled connection; returned to the pool when the value is destroyed.
  // StoreError::Database after the pool's wait time-out.
  [[nodiscard]] Result<PooledConnection> acquire() const { return pool_->acquire(); }

  [[nodiscard]] const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

  // A handle for reading only: the same database through a pool of its own
  // (PoolOptions::read_connections; each connection refuses writes), so that
  // the page views polling at once neither wait behind the writers for the
  // pool's few connections nor hold them. In write-ahead-log mode a reader
  // sees the last commit and never blocks a writer. The same pool when read
  // connections are off, or for a database in memory (every connection
  // would see a database of its own). Its own reader() is itself.
  [[nodiscard]] TaviscorStore reader() const {
    return TaviscorStore(read_pool_, read_pool_, live_prune_gate_);
  }

  // The turn-taking of this store's live prunes, shared by every handle
  // (repos/live).
  [[nodiscard]] LivePruneGate& live_prune_gate() const { return *live_prune_gate_; }

 private:
  TaviscorStore(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ConnectionPool> read_pool,
                std::shared_ptr<LivePruneGate> live_prune_gate)
      : pool_(std::move(pool)),
        read_pool_(std::move(read_pool)),
        live_prune_gate_(std::move(live_prune_gate)) {}
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<ConnectionPool> read_pool_;
  std::shared_ptr<LivePruneGate> live_prune_gate_;
};

}  // namespace taviscor::store
