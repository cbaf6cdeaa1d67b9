#include "taviscor/runtime/sync.hpp"

namespace taviscor::runtime {

asio::awaitable<bool> with_timeout(asio::awaitable<void> operation, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

bool AsyncRwLock::grantable(bool exclusive) const {
  if (exclusive) return !writer_ && readers_ == 0;
  return !writer_;
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !grantable(false)) return std::nullopt;
  ++readers_;
  return Guard(this, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !grantable(true)) return std::nullopt;
  writer_ = true;
  return Guard(this, true);
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, exclusive](auto handler) {
        std::unique_lock lock(mutex_);
        if (waiters_.empty() && grantable(exclusive)) {
          exclusive ? void(writer_ = true) : void(++readers_);
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          asio::dispatch(executor, std::move(handler));
          return;
        }
        auto guard = std::make_shared<asio::executor_work_guard<decltype(asio::get_associated_executor(handler))>>(
            asio::get_associated_executor(handler));
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back(Waiter{exclusive, [guard, shared_handler] {
                                    asio::dispatch(guard->get_executor(), std::move(*shared_handler));
                                  }});
      },
      asio::use_awaitable);
  co_return Guard(this, exclusive);
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<std::function<void()>> to_wake;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Grant waiters in arrival order: one writer, or a run of readers.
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
  }
  for (auto& wake : to_wake) wake();
}

}  // namespace taviscor::runtime
