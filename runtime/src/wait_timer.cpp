#include "taviscor/runtime/wait_timer.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "taviscor/runtime/sync.hpp"

namespace taviscor::runtime {

asio::awaitable<void> SteadyWaitTimer::wait(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

struct ManualWaitTimer::Pending {
  std::chrono::milliseconds deadline;
  std::shared_ptr<OneShot<bool>> due;
};

asio::awaitable<void> ManualWaitTimer::wait(std::chrono::milliseconds limit) {
  // A one-shot rather than a timer: `advance` may run on another thread before
  // this wait has begun, and a set one-shot is still seen by a later `get`
  // (a timer's cancel before its wait starts would be lost).
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto due = std::make_shared<OneShot<bool>>(executor);
  std::uint64_t id = 0;
  {
    common::MutexLock lock(mutex_);
    id = next_++;
    pending_.emplace(id, std::make_shared<Pending>(Pending{now_ + limit, due}));
  }
  (void)co_await due->get();
  common::MutexLock lock(mutex_);
  pending_.erase(id);
}

void ManualWaitTimer::advance(std::chrono::milliseconds by) {
  common::MutexLock lock(mutex_);
  now_ += by;
  for (auto& [id, pending] : pending_) {
    if (pending->deadline <= now_) pending->due->set(true);
  }
}

std::size_t ManualWaitTimer::waiting() const {
  common::MutexLock lock(mutex_);
  return pending_.size();
}

}  // namespace taviscor::runtime
