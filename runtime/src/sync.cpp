/*
 * Races an operation against a timer, and builds the task lock from a reader count, a writer flag
 * and a queue under one mutex. A request that finds the queue empty and the state compatible is
 * granted at once; otherwise it queues a wake-up, or gives up in the try calls. A release, or a
 * writer leaving the queue, grants from the front. The granter records the new holder before
 * waking it, so no newcomer can slip in between.
 */
#include "taviscor/runtime/sync.hpp"

#include <algorithm>

namespace taviscor::runtime {

asio::awaitable<bool> with_timeout(asio::awaitable<void> operation,
                                   std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // `||` cancels the loser and waits for it to end too, so an operation slow to react to
  // cancellation delays the answer past `limit`. Index 0 is the operation, 1 the timer.
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

bool AsyncRwLock::grantable(bool exclusive) const {
  if (exclusive) return !writer_ && readers_ == 0;
  return !writer_;
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_read() {
  common::MutexLock lock(mutex_);
  // With one reader inside and a writer queued, `grantable(false)` is true, yet the queue check
  // refuses: arrival order holds here too.
  if (!waiters_.empty() || !grantable(false)) return std::nullopt;
  ++readers_;
  return Guard(this, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_write() {
  common::MutexLock lock(mutex_);
  if (!waiters_.empty() || !grantable(true)) return std::nullopt;
  writer_ = true;
  return Guard(this, true);
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, exclusive](auto handler) {
        common::MutexLock lock(mutex_);
        if (waiters_.empty() && grantable(exclusive)) {
          exclusive ? void(writer_ = true) : void(++readers_);
          // Released first because `dispatch` may resume the coroutine right here, and that may
          // take `mutex_` again.
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, std::move(handler));
          return;
        }
        auto guard =
            std::make_shared<asio::executor_work_guard<decltype(asio::get_associated_executor(handler))>>(
                asio::get_associated_executor(handler));
        // `std::function` needs a copyable target and the handler can only be moved, hence the
        // shared pointer.
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back(Waiter{exclusive, [guard, shared_handler] {
                                    asio::dispatch(guard->get_executor(), std::move(*shared_handler));
                                  }});
      },
      asio::use_awaitable);
  co_return Guard(this, exclusive);
}

std::vector<std::function<void()>> AsyncRwLock::grant_waiters_locked() {
  std::vector<std::function<void()>> to_wake;
  // With the lock free and reader, reader, writer queued, both readers are granted, `readers_`
  // becomes 2 and the loop stops at the writer.
  while (!waiters_.empty() && grantable(waiters_.front().exclusive)) {
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next.exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    to_wake.push_back(std::move(next.wake));
    if (next.exclusive) break;
  }
  return to_wake;
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<std::function<void()>> to_wake;
  {
    common::MutexLock lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Grant waiters in arrival order: one writer, or a run of readers.
    to_wake = grant_waiters_locked();
  }
  // Run without `mutex_`, which a blocking writer's wake-up locks itself.
  for (auto& wake : to_wake) wake();
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::write_blocking(
    std::optional<std::chrono::steady_clock::duration> limit) {
  common::MutexLock lock(mutex_);
  if (waiters_.empty() && grantable(true)) {
    writer_ = true;
    return Guard(this, true);
  }
  // The grant sets the flag under the mutex; the waiting thread is its only reader.
  auto granted = std::make_shared<bool>(false);
  // The flag's address also marks this entry, so the thread can find it again at its limit.
  waiters_.push_back(Waiter{true,
                            [this, granted] {
                              {
                                common::MutexLock relock(mutex_);
                                *granted = true;
                              }
                              blocking_granted_.notify_all();
                            },
                            granted.get()});
  if (!limit) {
    while (!*granted) lock.wait(blocking_granted_);
    return Guard(this, true);
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  // Blocking writers share one condition variable, so a wake-up may be meant for another; only the
  // flag tells.
  while (!*granted && lock.wait_until(blocking_granted_, deadline)) {
  }
  if (*granted) return Guard(this, true);
  const auto queued = std::find_if(waiters_.begin(), waiters_.end(),
                                   [&](const Waiter& w) { return w.blocking_thread == granted.get(); });
  if (queued == waiters_.end()) {
    // Granted at the limit, its wake-up not yet run: it is ours.
    while (!*granted) lock.wait(blocking_granted_);
    return Guard(this, true);
  }
  waiters_.erase(queued);
  // Whoever queued behind this writer may go now.
  auto to_wake = grant_waiters_locked();
  lock.unlock();
  for (auto& wake : to_wake) wake();
  return std::nullopt;
}

}  // namespace taviscor::runtime
