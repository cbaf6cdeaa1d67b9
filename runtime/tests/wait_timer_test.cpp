/*
 * Drives two overlapping waits on a hand-moved timer and checks at which advance each future
 * becomes ready. The coroutines start on the runtime's worker thread while the test thread moves
 * the clock, so the test polls waiting() before each first use of a new wait; otherwise a wait
 * could begin at a later time.
 */
#include "taviscor/runtime/wait_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "taviscor/runtime/runtime.hpp"
#include "taviscor/testing/eventually.hpp"

namespace taviscor::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualWaitTimer, AWaitEndsOnlyOnceTheClockHasPassedItsLimit) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  ManualWaitTimer timer;
  timer.advance(5s);  // a wait counts from the timer's time when it begins
  auto first = asio::co_spawn(runtime.executor(), timer.wait(10s), asio::use_future);
  ASSERT_TRUE(taviscor::testing::eventually([&] { return timer.waiting() == 1; }));
  auto second = asio::co_spawn(runtime.executor(), timer.wait(20s), asio::use_future);
  ASSERT_TRUE(taviscor::testing::eventually([&] { return timer.waiting() == 2; }));

  // From 5s to 14s, one second short of the first limit, 15s; the second limit is 25s.
  timer.advance(9s);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  timer.advance(1s);
  first.get();
  EXPECT_TRUE(taviscor::testing::eventually([&] { return timer.waiting() == 1; }));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  timer.advance(10s);
  second.get();
  EXPECT_TRUE(taviscor::testing::eventually([&] { return timer.waiting() == 0; }));
  runtime.shutdown();
}

}  // namespace
}  // namespace taviscor::runtime
