/*
 * Runs posted work in order of due time on the thread that calls run(), until quit() is called
 * from work or another thread.
 */
#include "taviscor/platform/frameworks/run_loop.hpp"

namespace taviscor::platform {

bool RunLoop::post(std::function<void()> work) {
  return post_after(std::chrono::milliseconds(0), std::move(work));
}

bool RunLoop::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (quit_code_) return false;
  // The counter breaks ties, so work due at the same instant runs in posting order.
  queue_.emplace(std::make_pair(Clock::now() + delay, next_++), std::move(work));
  wake_.notify_one();
  return true;
}

int RunLoop::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked before the queue, so after a quit even overdue work is discarded.
    if (quit_code_) {
      queue_.clear();
      return *quit_code_;
    }
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = queue_.begin()->first.first;
    if (due > Clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    auto work = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    // The work may post or quit: never run it under the lock.
    lock.unlock();
    work();
    lock.lock();
  }
}

void RunLoop::quit(int code) {
  std::lock_guard lock(mutex_);
  // The first quit decides the code.
  if (!quit_code_) quit_code_ = code;
  wake_.notify_all();
}

}  // namespace taviscor::platform
