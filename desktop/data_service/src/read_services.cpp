#include "taviscor/desktop/data_service/read_services.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <asio/post.hpp>

namespace taviscor::desktop::data_service {

namespace {

// One group in flight. Pool jobs that start after the group is done find
// nothing left to claim and never touch `tasks`.
struct Group {
  std::span<const std::function<void()>> tasks;
  std::atomic<std::size_t> next{0};
  common::Mutex mutex;
  std::condition_variable all_done;
  std::size_t finished TAVISCOR_GUARDED_BY(mutex) = 0;
  std::exception_ptr first_failure TAVISCOR_GUARDED_BY(mutex);

  // Claims and runs tasks until none is left unclaimed.
  void work() {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= tasks.size()) return;
      std::exception_ptr failure;
      try {
        tasks[index]();
      } catch (...) {
        failure = std::current_exception();
      }
      common::MutexLock lock(mutex);
      if (failure && !first_failure) first_failure = failure;
      if (++finished == tasks.size()) all_done.notify_all();
    }
  }
};

}  // namespace

void BlockingPoolReads::run_all(std::span<const std::function<void()>> tasks) const {
  if (tasks.empty()) return;
  auto group = std::make_shared<Group>();
  group->tasks = tasks;
  for (std::size_t i = 1; i < tasks.size(); ++i) asio::post(pool_, [group] { group->work(); });
  group->work();
  common::MutexLock lock(group->mutex);
  while (group->finished != tasks.size()) lock.wait(group->all_done);
  if (group->first_failure) std::rethrow_exception(group->first_failure);
}

}  // namespace taviscor::desktop::data_service
