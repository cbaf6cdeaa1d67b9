#pragma once

// A small pool of SQLite connections to one database file.
//
// - At most `max_connections` exist at once; a caller that finds none free
//   waits, first come first served, up to `acquire_timeout`, then fails with
//   StoreError::Database. A connection freed while callers wait goes straight
//   to the longest-waiting one, so a newcomer never overtakes a waiter.
// - New connections come from the factory, which opens and sets up a
//   connection; when it fails, nothing enters the pool.
// - A connection is closed instead of reused once it is older than
//   `max_lifetime`, when it has idled longer than `idle_timeout` (checked at
//   the next acquire), or when it fails its check on hand-out or return
//   (an open transaction that cannot be rolled back, a statement left
//   running).
//
// Thread-safe. Acquiring blocks the calling thread: call it from a blocking
// pool, never from an asynchronous runtime's workers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/file_faults.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store {

struct PoolOptions {
  std::size_t max_connections = 5;                    // Clipped to at least 1.
  std::chrono::milliseconds acquire_timeout{30'000};  // Longest wait for a connection.
  std::chrono::seconds max_lifetime{1800};            // Age after which a connection is closed.
  std::chrono::seconds idle_timeout{600};             // Idle time after which it is closed.
  bool test_before_acquire = true;                    // Check a connection before handing it out.
  const platform::Clock* clock = nullptr;             // Ages and idle times; nullptr: env's wall clock.
  platform::Env* env = nullptr;                       // Files and waits; nullptr: the real system.
  // What SQLite's own file I/O asks before each step (the simulated layer's
  // fault switches and crash bookkeeping); nullptr: nothing is asked.
  platform::FileFaults* file_faults = nullptr;
  // For TaviscorStore::connect: the connections of the store's read side
  // (TaviscorStore::reader), beside `max_connections`; 0: the read side
  // shares the pool.
  std::size_t read_connections = 8;
};

struct PoolStats {
  std::size_t open = 0;          // connections that exist (idle, lent out or being opened)
  std::size_t idle = 0;          // connections waiting in the pool
  std::size_t waiting = 0;       // callers queued for a connection
  std::size_t opened_total = 0;  // connections the factory has opened successfully
};

class ConnectionPool;

// A connection lent by the pool; returned to it on destruction.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return entry_->connection; }
  Connection* operator->() const { return &entry_->connection; }
  Connection& connection() const { return entry_->connection; }

  // Close this connection on return instead of reusing it (for example when
  // a connection-level setting could not be restored).
  void discard() { reusable_ = false; }

  struct Entry {
    Connection connection;
    platform::TimePoint created;
    platform::TimePoint idle_since;
  };

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Entry> entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Entry> entry_;
  bool reusable_ = true;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Factory = std::function<Result<Connection>()>;

  [[nodiscard]] static std::shared_ptr<ConnectionPool> create(const PoolOptions& options, Factory factory);

  // A connection, or StoreError::Database when none came within the
  // acquire time-out or opening a new one failed.
  [[nodiscard]] Result<PooledConnection> acquire();

  [[nodiscard]] PoolStats stats() const;

  ConnectionPool(const PoolOptions& options, Factory factory, int);  // use create()

 private:
  friend class PooledConnection;
  using Entry = PooledConnection::Entry;
  struct Waiter {
    std::condition_variable ready;
    std::unique_ptr<Entry> handed;  // a connection passed on by release()
    bool may_open = false;          // a free slot: the waiter opens a connection
  };

  void release(std::unique_ptr<Entry> entry, bool reusable);
  // Gives a freed slot to the first waiter, or drops it.
  void free_slot_locked() TAVISCOR_REQUIRES(mutex_);
  [[nodiscard]] bool expired(const Entry& entry, platform::TimePoint now) const;
  [[nodiscard]] platform::TimePoint now() const { return clock_->now(); }

  const PoolOptions options_;
  platform::Env& env_;
  const platform::Clock* const clock_;
  const Factory factory_;

  mutable common::Mutex mutex_;
  std::vector<std::unique_ptr<Entry>> idle_ TAVISCOR_GUARDED_BY(mutex_);  // the most recently used last
  std::deque<Waiter*> waiters_ TAVISCOR_GUARDED_BY(mutex_);               // first come first
  std::size_t open_ TAVISCOR_GUARDED_BY(mutex_) = 0;
  std::size_t opened_total_ TAVISCOR_GUARDED_BY(mutex_) = 0;
};

}  // namespace taviscor::store
