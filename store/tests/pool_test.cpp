/*
 * Checks how the connection pool lends, queues, replaces and closes connections, mostly by reading
 * its counters. Each test builds its pool through make_pool, whose factory opens a database file
 * in the fixture's temporary directory or fails once on request. A connection goes back when the
 * object returned by acquire is destroyed, so the inner blocks in these tests mark the moment of
 * return. Waiting is made repeatable by polling the count of queued callers, and ageing by a clock
 * set by hand.
 */
#include "taviscor/store/pool.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace taviscor::store {
namespace {

using testing::TempDir;

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectionPool> make_pool(PoolOptions options) {
    // The factory keeps a pointer to the fixture, so the pool must not open connections after the
    // fixture is gone.
    return ConnectionPool::create(options, [this]() -> Result<Connection> {
      // exchange clears the flag as it reads it, so one request fails one opening and the next
      // succeeds.
      if (fail_next_.exchange(false)) return std::unexpected(StoreError::database("set-up failed"));
      return Connection::open(dir_.file("pool.db"), OpenMode::read_write_create);
    });
  }

  // Waits until `pool` reports `count` queued callers.
  static void wait_for_waiters(const ConnectionPool& pool, std::size_t count) {
    while (pool.stats().waiting != count) std::this_thread::yield();
  }

  TempDir dir_;
  std::atomic<bool> fail_next_{false};
};

TEST_F(PoolTest, WaitersAreServedFirstComeFirstServed) {
  auto pool = make_pool({.max_connections = 1});
  auto held = pool->acquire();
  ASSERT_TRUE(held.has_value());

  constexpr int kWaiters = 6;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto connection = pool->acquire();
      ASSERT_TRUE(connection.has_value());
      // The lock is released before the connection, as it was declared later. Each thread thus
      // records its number while it still holds the sole connection, and the next cannot get ahead
      // of it.
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next caller queues only after this one is in line.
    wait_for_waiters(*pool, static_cast<std::size_t>(i + 1));
  }
  {
    // Moving into a local of this block returns the connection at the closing brace.
    auto release = std::move(*held);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pool->stats().opened_total, 1u);
}

TEST_F(PoolTest, NeverOpensMoreThanTheLimitAndTimesOut) {
  auto pool = make_pool({.max_connections = 2, .acquire_timeout = std::chrono::milliseconds(20)});
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  auto c = pool->acquire();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "database operation failed");
  EXPECT_EQ(pool->stats().open, 2u);
  // A caller that timed out must also leave the queue, or a later return would be offered to
  // nobody.
  EXPECT_EQ(pool->stats().waiting, 0u);
}

TEST_F(PoolTest, AConnectionWhoseSetUpFailedNeverEntersThePool) {
  auto pool = make_pool({.max_connections = 1});
  fail_next_ = true;
  auto failed = pool->acquire();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_EQ(pool->stats().idle, 0u);
  // Its slot is free again.
  auto next = pool->acquire();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(pool->stats().opened_total, 1u);
}

TEST_F(PoolTest, ADiscardedConnectionPassesItsSlotToTheNextWaiter) {
  auto pool = make_pool({.max_connections = 1});
  auto held = pool->acquire();
  ASSERT_TRUE(held.has_value());
  // The mark takes effect on return; until then the connection still fills the one slot, so the
  // waiter has to queue.
  held->discard();
  std::thread waiter([&] { EXPECT_TRUE(pool->acquire().has_value()); });
  wait_for_waiters(*pool, 1);
  {
    auto release = std::move(*held);
  }  // discarded: the waiter opens its own
  waiter.join();
  EXPECT_EQ(pool->stats().opened_total, 2u);
}

TEST_F(PoolTest, OldAndIdleConnectionsAreReplaced) {
  platform::ManualClock clock(platform::TimePoint(std::chrono::seconds(1'000'000)));
  auto pool = make_pool({.clock = &clock});
  {
    auto c = pool->acquire();
  }
  {
    auto c = pool->acquire();
  }
  EXPECT_EQ(pool->stats().opened_total, 1u);  // reused

  // One second past the limit, so the idle connection is replaced at the next acquire and the
  // total rises from 1 to 2.
  clock.advance(std::chrono::seconds(601));  // idle past 600 s
  {
    auto c = pool->acquire();
  }
  EXPECT_EQ(pool->stats().opened_total, 2u);

  {
    auto c = pool->acquire();
    // Age is checked on return as well: at 1801 s the connection is closed at the brace, leaving
    // nothing idle or open.
    clock.advance(std::chrono::seconds(1801));  // older than 1800 s while lent out
  }
  EXPECT_EQ(pool->stats().idle, 0u);
  EXPECT_EQ(pool->stats().open, 0u);
}

TEST_F(PoolTest, ATransactionLeftOpenIsRolledBackBeforeReuse) {
  auto pool = make_pool({.max_connections = 1});
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    // The table is created before BEGIN, so it outlives the rollback and the count below can run;
    // the row inside the transaction must be gone.
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (x INTEGER); BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto c = pool->acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)->autocommit());
  auto count = (*c)->prepare("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->row().integer("n"), 0);
}

}  // namespace
}  // namespace taviscor::store
