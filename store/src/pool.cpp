#include "taviscor/store/pool.hpp"

#include <algorithm>

#include <sqlite3.h>

namespace taviscor::store {
namespace {

// A connection may be handed out when it holds no open transaction (one left
// behind is rolled back) and no statement of an earlier user still running.
// Its kept statements are rewound, so they hold no lock.
bool healthy(Connection& connection) {
  if (!connection.autocommit()) (void)connection.execute_script("ROLLBACK");
  if (!connection.autocommit()) return false;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(connection.handle(), nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(connection.handle(), statement)) {
    if (sqlite3_stmt_busy(statement)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<ConnectionPool> ConnectionPool::create(const PoolOptions& options, Factory factory) {
  return std::make_shared<ConnectionPool>(options, std::move(factory), 0);
}

ConnectionPool::ConnectionPool(const PoolOptions& options, Factory factory, int)
    : options_([&] {
        PoolOptions clipped = options;
        clipped.max_connections = std::max<std::size_t>(1, clipped.max_connections);
        return clipped;
      }()),
      env_(platform::env_or_default(options.env)),
      clock_(options.clock ? options.clock : &env_.wall_clock()),
      factory_(std::move(factory)) {}

bool ConnectionPool::expired(const Entry& entry, platform::TimePoint at) const {
  return at - entry.created >= options_.max_lifetime || at - entry.idle_since >= options_.idle_timeout;
}

void ConnectionPool::free_slot_locked() {
  if (waiters_.empty()) {
    --open_;
    return;
  }
  // The slot passes to the first waiter, which opens its own connection.
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->may_open = true;
  waiter->ready.notify_one();
}

Result<PooledConnection> ConnectionPool::acquire() {
  const auto deadline = env_.monotonic_now() + options_.acquire_timeout;
  while (true) {
    std::unique_ptr<Entry> entry;
    bool may_open = false;
    std::vector<std::unique_ptr<Entry>> to_close;  // closed after the lock is released
    {
      common::MutexLock lock(mutex_);
      const auto at = now();
      // Idle connections past their time are closed, never handed out.
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (expired(**it, at)) {
          to_close.push_back(std::move(*it));
          it = idle_.erase(it);
          --open_;
        } else {
          ++it;
        }
      }
      if (waiters_.empty()) {
        if (!idle_.empty()) {
          entry = std::move(idle_.back());
          idle_.pop_back();
        } else if (open_ < options_.max_connections) {
          ++open_;
          may_open = true;
        }
      }
      if (!entry && !may_open) {
        Waiter waiter;
        waiters_.push_back(&waiter);
        // The deadline is on the environment's clock; the wait itself is
        // bounded by what remains of it.
        const auto remaining =
            std::max(deadline - env_.monotonic_now(), platform::MonotonicTime::duration::zero());
        const auto wake_by = std::chrono::steady_clock::now() + remaining;
        while (waiter.handed == nullptr && !waiter.may_open && lock.wait_until(waiter.ready, wake_by)) {
        }
        const bool served = waiter.handed != nullptr || waiter.may_open;
        if (!served) {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
          return std::unexpected(StoreError::database("pool: timed out waiting for a connection"));
        }
        entry = std::move(waiter.handed);
        may_open = waiter.may_open;
      }
    }
    to_close.clear();

    if (may_open) {
      auto connection = factory_();
      if (!connection) {
        common::MutexLock lock(mutex_);
        free_slot_locked();
        return std::unexpected(std::move(connection).error());
      }
      const auto at = now();
      {
        common::MutexLock lock(mutex_);
        ++opened_total_;
      }
      return PooledConnection(shared_from_this(),
                              std::make_unique<Entry>(Entry{std::move(*connection), at, at}));
    }
    if (!options_.test_before_acquire || healthy(entry->connection)) {
      return PooledConnection(shared_from_this(), std::move(entry));
    }
    // A broken connection is closed; its slot goes to the next in line and
    // this caller tries again within its own deadline.
    entry.reset();
    {
      common::MutexLock lock(mutex_);
      free_slot_locked();
    }
    if (env_.monotonic_now() >= deadline) {
      return std::unexpected(StoreError::database("pool: timed out waiting for a connection"));
    }
  }
}

void ConnectionPool::release(std::unique_ptr<Entry> entry, bool reusable) {
  if (reusable) reusable = healthy(entry->connection);
  common::MutexLock lock(mutex_);
  const auto at = now();
  if (!reusable || at - entry->created >= options_.max_lifetime) {
    free_slot_locked();
    lock.unlock();
    entry.reset();  // closes the connection outside the lock
    return;
  }
  if (!waiters_.empty()) {
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->handed = std::move(entry);
    waiter->ready.notify_one();
    return;
  }
  entry->idle_since = at;
  idle_.push_back(std::move(entry));
}

PoolStats ConnectionPool::stats() const {
  common::MutexLock lock(mutex_);
  return PoolStats{open_, idle_.size(), waiters_.size(), opened_total_};
}

PooledConnection::~PooledConnection() {
  if (pool_ && entry_) pool_->release(std::move(entry_), reusable_);
}

}  // namespace taviscor::store
