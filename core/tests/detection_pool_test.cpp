/*
 * Checks how DetectionPool divides its slots among calls that run at the same time. HeldCall keeps
 * a call inside the pool on its own thread, and threads_given makes a short call beside it and
 * reports the concurrency that call received. Since a HeldCall is constructed only once its call
 * has started, the number of running calls is known at each check.
 */
#include "taviscor/core/detection_pool.hpp"

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace taviscor::core {
namespace {

// A call that stays in the pool until it is let go, noting how many threads
// it was given.
class HeldCall {
 public:
  explicit HeldCall(DetectionPool& pool) {
    thread_ = std::thread([this, &pool] {
      pool.execute([this] {
        std::unique_lock lock(mutex_);
        given_ = tbb::this_task_arena::max_concurrency();
        changed_.notify_all();
        while (!released_) changed_.wait(lock);
      });
    });
    // Waiting here until the call has noted its share fixes the order in which held calls enter
    // the pool. The loop also covers spurious wakeups.
    std::unique_lock lock(mutex_);
    while (given_ == 0) changed_.wait(lock);
  }
  ~HeldCall() {
    {
      // The flag changes under the mutex so that the held call cannot miss the wakeup between
      // testing it and going to sleep. The join must follow, as the call still uses these members.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  int given() {
    std::lock_guard lock(mutex_);
    return given_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // 0 means the call has not started; a running call has at least one thread.
  int given_ = 0;
  bool released_ = false;
  std::thread thread_;
};

int threads_given(DetectionPool& pool, DetectionPool::Spread spread = DetectionPool::Spread::by_load) {
  int given = 0;
  pool.execute([&] { given = tbb::this_task_arena::max_concurrency(); }, spread);
  return given;
}

// A call alone takes every slot; calls beside others share the slots evenly,
// at least one each; once they end, the next call has every slot again.
TEST(DetectionPoolTest, CallsShareTheSlotsEvenlyWhileTheyRunTogether) {
  DetectionPool pool(6);
  EXPECT_EQ(pool.share_for_next_call(), 6);
  EXPECT_EQ(threads_given(pool), 6);
  {
    // The six slots are divided by the number of calls, the new one included, and rounded down: 6,
    // 3, 2, then 6 / 4 = 1. A fifth call would get 6 / 5, again 1. Leaving the inner block ends
    // three calls, so the next one is second again and gets 3.
    HeldCall first(pool);
    EXPECT_EQ(first.given(), 6);
    EXPECT_EQ(pool.share_for_next_call(), 3);
    EXPECT_EQ(threads_given(pool), 3);
    {
      HeldCall second(pool);
      EXPECT_EQ(second.given(), 3);
      HeldCall third(pool);
      EXPECT_EQ(third.given(), 2);
      HeldCall fourth(pool);
      EXPECT_EQ(fourth.given(), 1);
      EXPECT_EQ(pool.share_for_next_call(), 1);
      EXPECT_EQ(threads_given(pool), 1);
    }
    EXPECT_EQ(threads_given(pool), 3);
  }
  EXPECT_EQ(pool.share_for_next_call(), 6);
  EXPECT_EQ(threads_given(pool), 6);
}

TEST(DetectionPoolTest, WorkTooSmallToSplitRunsOnTheCallingThreadAlone) {
  DetectionPool pool(4);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  int given = 0;
  pool.execute(
      [&] {
        ran_on = std::this_thread::get_id();
        given = tbb::this_task_arena::max_concurrency();
      },
      DetectionPool::Spread::calling_thread);
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(given, 1);
  // It counts as a call running beside the others.
  HeldCall alone(pool);
  EXPECT_EQ(threads_given(pool, DetectionPool::Spread::calling_thread), 1);
  EXPECT_EQ(threads_given(pool), 2);
}

TEST(DetectionPoolTest, AFailedCallReachesItsCallerAndNoLongerCounts) {
  DetectionPool pool(4);
  // The exception keeps its type on the way out. If the failed call were still counted, the next
  // share would be 4 / 2 = 2.
  EXPECT_THROW(pool.execute([] { throw std::runtime_error("pipeline failed"); }), std::runtime_error);
  EXPECT_EQ(pool.share_for_next_call(), 4);
  EXPECT_EQ(threads_given(pool), 4);
}

TEST(DetectionPoolTest, ADefaultPoolHasASlotPerLogicalProcessor) {
  DetectionPool pool;
  EXPECT_EQ(pool.share_for_next_call(), tbb::info::default_concurrency());
  EXPECT_EQ(threads_given(pool), tbb::info::default_concurrency());
}

}  // namespace
}  // namespace taviscor::core
