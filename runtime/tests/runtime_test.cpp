#include "taviscor/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "taviscor/runtime/sync.hpp"

namespace taviscor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkRunsOffTheExecutorAndResumesOnIt) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto outcome = rt.block_on([&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool on_pool = false;
    const int value = co_await rt.run_blocking([&] {
      on_pool = !rt.running_in_executor();
      return 41;
    });
    co_await rt.run_blocking([] {});
    co_return std::pair{on_pool && value == 41, rt.running_in_executor()};
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
}

TEST(Runtime, ExceptionsOfBlockingWorkReachTheAwaiter) {
  Runtime rt;
  EXPECT_THROW(rt.block_on([&]() -> asio::awaitable<int> {
    co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  }()),
               std::runtime_error);
}

// What a process does last: a blocking call under way (a store query at
// Quit) ends before the process goes on to tear down its statics.
TEST(Runtime, StopBeforeExitLetsTheRunningBlockingCallEnd) {
  // Never destroyed, as in the programs that stop this way.
  static auto* const runtime = new Runtime({.worker_threads = 2, .blocking_threads = 2});
  std::promise<void> started;
  std::atomic<bool> call_ended = false;
  asio::post(runtime->blocking_pool(), [&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a call still running at Quit
    call_ended = true;
  });
  started.get_future().wait();
  runtime->stop_before_exit(std::chrono::seconds(30));
  EXPECT_TRUE(call_ended.load());
}

TEST(BoundedChannel, TimedSendDropsWhenFullAndDeliversInOrder) {
  Runtime rt;
  BoundedChannel<int> channel(rt.executor(), 2);
  auto results = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    out.push_back(co_await channel.send_within(1, 50ms));
    out.push_back(co_await channel.send_within(2, 50ms));
    out.push_back(co_await channel.send_within(3, 10ms));  // full: dropped after the wait
    for (int i = 0; i < 2; ++i) out.push_back(*co_await channel.receive());
    out.push_back(channel.try_receive().has_value());
    channel.close();
    out.push_back((co_await channel.receive()).has_value());
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 1, 2, 0, 0}));
}

TEST(BoundedChannel, AWaitingSenderGetsInWhenRoomAppears) {
  Runtime rt({.worker_threads = 2});
  BoundedChannel<int> channel(rt.executor(), 1);
  ASSERT_TRUE(channel.try_send(1));
  std::promise<bool> sent;
  // Coroutine lambdas keep their captures in the lambda object, which dies
  // when spawn returns: pass what the task needs as parameters instead.
  rt.spawn("sender", [](BoundedChannel<int>& ch, std::promise<bool>& done) -> asio::awaitable<void> {
    done.set_value(co_await ch.send_within(2, 60s));
  }(channel, sent));
  auto taken = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    out.push_back(*co_await channel.receive());
    out.push_back(*co_await channel.receive());
    co_return out;
  }());
  EXPECT_TRUE(sent.get_future().get());
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
}

TEST(OneShot, DeliversTheFirstValueOrNothingWhenAbandoned) {
  Runtime rt;
  OneShot<std::string> answer(rt.executor());
  EXPECT_TRUE(answer.set("block"));
  EXPECT_FALSE(answer.set("ignore"));
  EXPECT_EQ(rt.block_on(answer.get()), std::optional<std::string>("block"));
  OneShot<std::string> dropped(rt.executor());
  dropped.abandon();
  EXPECT_EQ(rt.block_on(dropped.get()), std::nullopt);
}

TEST(WithTimeout, GivesTheResultOrNothing) {
  Runtime rt;
  OneShot<int> never(rt.executor());
  EXPECT_EQ(rt.block_on(with_timeout(never.get(), 10ms)), std::optional<std::optional<int>>());
  OneShot<int> ready(rt.executor());
  ready.set(5);
  EXPECT_EQ(rt.block_on(with_timeout(ready.get(), 60s)), std::optional<std::optional<int>>(5));
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndArrivalOrderHolds) {
  Runtime rt({.worker_threads = 4});
  AsyncRwLock lock;
  std::vector<std::string> events;
  std::mutex events_mutex;
  const auto note = [&](std::string what) {
    std::lock_guard guard(events_mutex);
    events.push_back(std::move(what));
  };
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader.has_value());
  EXPECT_TRUE(lock.try_read().has_value()) << "readers share";
  EXPECT_FALSE(lock.try_write().has_value());

  std::latch done(2);
  const auto take = [](AsyncRwLock& l, bool exclusive, std::function<void()> then) -> asio::awaitable<void> {
    AsyncRwLock::Guard guard;
    if (exclusive) {
      guard = co_await l.write();
    } else {
      guard = co_await l.read();
    }
    then();
  };
  rt.spawn("writer", take(lock, true, [&] {
             note("writer");
             done.count_down();
           }));
  // The writer is queued; a later reader waits behind it.
  while (lock.try_read().has_value()) {
    std::this_thread::yield();
  }
  rt.spawn("late reader", take(lock, false, [&] {
             note("late reader");
             done.count_down();
           }));
  note("release first reader");
  first_reader->release();
  done.wait();
  EXPECT_EQ(events, (std::vector<std::string>{"release first reader", "writer", "late reader"}));
}

// A thread outside the executor takes its turn among the tasks, and one that
// gives up at its limit leaves the queue as if it had never come.
TEST(AsyncRwLock, ABlockingWriterWaitsItsTurnOrLeavesAtItsLimit) {
  Runtime rt({.worker_threads = 2});
  AsyncRwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(lock.write_blocking(std::chrono::milliseconds(20)).has_value());

  // A reader queued behind a blocking writer that gives up is let in.
  std::promise<void> late_reader_in;
  std::thread giving_up(
      [&] { EXPECT_FALSE(lock.write_blocking(std::chrono::milliseconds(200)).has_value()); });
  while (lock.try_read().has_value()) {
    std::this_thread::yield();  // until the blocking writer is queued
  }
  rt.spawn("late reader", [](AsyncRwLock& l, std::promise<void>& in) -> asio::awaitable<void> {
    auto guard = co_await l.read();
    in.set_value();
  }(lock, late_reader_in));
  giving_up.join();
  late_reader_in.get_future().wait();

  // Without a limit it waits for the reader's release, and holds the lock.
  std::atomic<bool> written = false;
  std::thread waiting([&] {
    auto guard = lock.write_blocking();
    ASSERT_TRUE(guard.has_value());
    written = true;
  });
  while (lock.try_read().has_value()) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(written.load());
  reader->release();
  waiting.join();
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(lock.try_write().has_value());
}

}  // namespace
}  // namespace taviscor::runtime
