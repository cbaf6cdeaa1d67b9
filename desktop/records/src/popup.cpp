#include "taviscor/desktop/records/popup.hpp"

#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/runtime/sync.hpp"

namespace taviscor::desktop::records {

namespace webview = platform::webview;

webview::WindowSpec popup_window(std::string label, std::string url) {
  webview::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "Taviscor Alert";
  spec.inner_size = {800, 600};
  spec.resizable = false;
  spec.visible = false;  // the page shows its window once loaded
  spec.decorations = false;
  spec.always_on_top = true;
  spec.maximizable = false;
  spec.minimizable = false;
  return spec;
}

// --- timers -------------------------------------------------------------------

asio::awaitable<void> SteadyWaitTimer::wait(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

struct ManualWaitTimer::Pending {
  std::chrono::milliseconds deadline;
  std::shared_ptr<runtime::OneShot<bool>> due;
};

asio::awaitable<void> ManualWaitTimer::wait(std::chrono::milliseconds limit) {
  // A one-shot rather than a timer: `advance` may run on another thread before
  // this wait has begun, and a set one-shot is still seen by a later `get`
  // (a timer's cancel before its wait starts would be lost).
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto due = std::make_shared<runtime::OneShot<bool>>(executor);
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

}  // namespace taviscor::desktop::records
