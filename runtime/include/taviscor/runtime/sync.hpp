#pragma once

// Small primitives shared by the desktop application's tasks: a bounded
// channel with a timed send, a one-shot value, a time-out around any
// awaitable, an asynchronous reader-writer lock (with a mutex built on it)
// and a slot for a shared value made during start-up. All are safe to use
// from any thread.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <asio/use_awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/runtime/locked_value.hpp"

namespace taviscor::runtime {

// Awaits `operation`, or gives nothing once `limit` has passed; the
// operation is cancelled then.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> operation,
                                               std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// Like `with_timeout` for an operation without result: true when it ended
// in time.
asio::awaitable<bool> with_timeout(asio::awaitable<void> operation,
                                   std::chrono::steady_clock::duration limit);

// A queue of at most `capacity` values between tasks.
template <class T>
class BoundedChannel {
 public:
  BoundedChannel(asio::any_io_executor executor, std::size_t capacity) : channel_(executor, capacity) {}

  // Waits for room at most `limit`; false when the value was not taken
  // (time-out or closed channel).
  asio::awaitable<bool> send_within(T value, std::chrono::steady_clock::duration limit) {
    if (channel_.try_send(asio::error_code{}, value)) co_return true;
    auto sent = co_await with_timeout(channel_.async_send(asio::error_code{}, std::move(value),
                                                          asio::experimental::as_tuple(asio::use_awaitable)),
                                      limit);
    co_return sent.has_value() && !std::get<0>(*sent);
  }
  // Takes a value without waiting, if there is one.
  bool try_send(T value) { return channel_.try_send(asio::error_code{}, std::move(value)); }

  // The next value, or nothing once the channel is closed.
  asio::awaitable<std::optional<T>> receive() {
    auto [error, value] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::move(value);
  }
  // A value that is ready now, without waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    channel_.try_receive([&](asio::error_code error, T value) {
      if (!error) out = std::move(value);
    });
    return out;
  }

  void close() { channel_.close(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, T)> channel_;
};

// One value handed from one side to the other once. A second `set` is
// ignored; `get` waits for the value, or gives nothing when the sender is
// gone (`abandon`).
template <class T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor executor) : channel_(std::make_shared<Channel>(executor, 1)) {}

  bool set(T value) {
    common::MutexLock lock(state_->mutex);
    if (state_->done) return false;
    state_->done = true;
    return channel_->try_send(asio::error_code{}, std::move(value));
  }
  void abandon() { channel_->close(); }

  asio::awaitable<std::optional<T>> get() {
    auto [error, value] = co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
    co_return std::move(value);
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;
  struct State {
    common::Mutex mutex;
    bool done TAVISCOR_GUARDED_BY(mutex) = false;
  };
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A shared value that start-up makes after the services record was built
// (the store, the decision pop-ups): null until `set`, readable from any
// thread.
template <class T>
using SharedSlot = LockedValue<std::shared_ptr<T>>;

// A reader-writer lock for tasks: many readers or one writer, granted in
// arrival order (a waiting writer holds back later readers, so analyses
// cannot starve an unload). Waiting never blocks an executor thread.
// What it guards is annotated TAVISCOR_GUARDED_BY(lock); the lock checker
// cannot follow a guard handed over by co_await, so code holding one says so
// with `holds` or `holds_shared`.
class TAVISCOR_CAPABILITY("mutex") AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }
    // Tells the lock checker that this guard holds `lock` for writing (or,
    // `holds_shared`, at least for reading) until the calling function ends.
    void holds(const AsyncRwLock& lock) const TAVISCOR_ASSERT_CAPABILITY(lock) {
      assert(lock_ == &lock && exclusive_);
      (void)lock;
    }
    void holds_shared(const AsyncRwLock& lock) const TAVISCOR_ASSERT_SHARED_CAPABILITY(lock) {
      assert(lock_ == &lock);
      (void)lock;
    }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  asio::awaitable<Guard> read() { co_return co_await acquire(false); }
  asio::awaitable<Guard> write() { co_return co_await acquire(true); }

  // Grants without waiting, or nothing.
  std::optional<Guard> try_read();
  std::optional<Guard> try_write();
  // For a thread outside the executor: waits in arrival order among the
  // tasks, up to `limit` when one is given; nothing when it runs out.
  std::optional<Guard> write_blocking(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> wake;
    const void* blocking_thread = nullptr;  // a waiting thread's mark; null for a task
  };

  asio::awaitable<Guard> acquire(bool exclusive);
  bool grantable(bool exclusive) const TAVISCOR_REQUIRES(mutex_);
  void unlock(bool exclusive);
  // Takes from the front of the queue what can be granted now (one writer,
  // or a run of readers) and gives their wake-ups.
  std::vector<std::function<void()>> grant_waiters_locked() TAVISCOR_REQUIRES(mutex_);

  mutable common::Mutex mutex_;
  std::condition_variable blocking_granted_;
  std::size_t readers_ TAVISCOR_GUARDED_BY(mutex_) = 0;
  bool writer_ TAVISCOR_GUARDED_BY(mutex_) = false;
  std::deque<Waiter> waiters_ TAVISCOR_GUARDED_BY(mutex_);
};

// A mutex for tasks (the exclusive side of AsyncRwLock).
class AsyncMutex {
 public:
  asio::awaitable<AsyncRwLock::Guard> lock() { co_return co_await lock_.write(); }

 private:
  AsyncRwLock lock_;
};

}  // namespace taviscor::runtime
