#include "taviscor/desktop/data_service/read_services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace taviscor::desktop::data_service {
namespace {

// Every pool thread is itself a caller waiting on a group: the groups still
// finish, because each caller runs what no pool thread has taken.
TEST(BlockingPoolReads, GroupsFinishWhenEveryPoolThreadIsACaller) {
  asio::thread_pool pool(2);
  const BlockingPoolReads reads(pool);
  constexpr int kCallers = 6;
  constexpr int kTasks = 5;
  std::atomic<int> ran{0};
  std::vector<std::promise<std::vector<int>>> done(kCallers);
  for (auto& promise : done) {
    asio::post(pool, [&] {
      std::vector<int> counts(kTasks, 0);
      std::vector<std::function<void()>> tasks;
      for (int i = 0; i < kTasks; ++i)
        tasks.emplace_back([&counts, &ran, i] {
          ++counts[i];
          ++ran;
        });
      reads.run_all(tasks);
      promise.set_value(counts);
    });
  }
  for (auto& promise : done) EXPECT_EQ(promise.get_future().get(), std::vector<int>(kTasks, 1));
  EXPECT_EQ(ran.load(), kCallers * kTasks);
  pool.join();
}

TEST(BlockingPoolReads, AFailingTaskIsRethrownAfterTheOthersRan) {
  asio::thread_pool pool(2);
  const BlockingPoolReads reads(pool);
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> tasks = {[&] { ++ran; }, [] { throw std::runtime_error("read failed"); },
                                              [&] { ++ran; }, [&] { ++ran; }};
  EXPECT_THROW(reads.run_all(tasks), std::runtime_error);
  EXPECT_EQ(ran.load(), 3);
  reads.run_all({});
  pool.join();
}

}  // namespace
}  // namespace taviscor::desktop::data_service
