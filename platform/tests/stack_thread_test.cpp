/*
 * Checks that work runs on a new thread with the stack size asked for, and that failures come back
 * as values: one kind when the thread cannot start, another when the work throws. The call waits
 * for the work, so results captured by reference can be read afterwards.
 */
#include "taviscor/platform/stack_thread.hpp"

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace taviscor::platform {
namespace {

TEST(StackThread, RunsOnAThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  auto done = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(done.has_value());
  // At least, not exactly, since the system may give more than was asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(StackThread, AnImpossibleStackFailsWithoutRunning) {
  bool ran = false;
  // One byte is below the system's minimum stack size.
  auto done = run_on_thread_with_stack(1, [&] { ran = true; });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, StackThreadError::Kind::cannot_start);
  EXPECT_FALSE(ran);
}

TEST(StackThread, AnExceptionComesBackAsAnError) {
  auto done = run_on_thread_with_stack(1 << 20, [] { throw std::runtime_error("context broken"); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, StackThreadError::Kind::work_threw);
  EXPECT_EQ(done.error().detail, "context broken");
}

}  // namespace
}  // namespace taviscor::platform
