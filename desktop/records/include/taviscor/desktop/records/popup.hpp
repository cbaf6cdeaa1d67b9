#pragma once

// What the decision pop-up and the other pop-up windows share: the window
// they start from, the label and event prefixes of decision pop-ups, and the
// timers their waits run on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop::records {

// Where a task waits for a limit to pass. Implementations are thread-safe.
class WaitTimer {
 public:
  virtual ~WaitTimer() = default;
  // Completes once `limit` has passed, or when the wait is cancelled.
  virtual asio::awaitable<void> wait(std::chrono::milliseconds limit) = 0;
};

// The steady clock's timers.
class SteadyWaitTimer final : public WaitTimer {
 public:
  asio::awaitable<void> wait(std::chrono::milliseconds limit) override;
};

// A timer that moves only when told to, for tests.
class ManualWaitTimer final : public WaitTimer {
 public:
  asio::awaitable<void> wait(std::chrono::milliseconds limit) override;
  // Moves the clock on and ends every wait whose limit has passed.
  void advance(std::chrono::milliseconds by);
  // How many waits are running.
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct Pending;
  mutable common::Mutex mutex_;
  std::chrono::milliseconds now_ TAVISCOR_GUARDED_BY(mutex_){0};
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_ TAVISCOR_GUARDED_BY(mutex_);
  std::uint64_t next_ TAVISCOR_GUARDED_BY(mutex_) = 0;
};

inline constexpr std::string_view kPopupWindowPrefix = "block-alert-";
inline constexpr std::string_view kAnswerEventPrefix = "block-decision://";

// The window of a pop-up page: "Taviscor Alert", 800 by 600, not
// resizable, hidden until its page shows it, without decorations, always on
// top. Other pop-ups start from it and change the title and size.
[[nodiscard]] platform::webview::WindowSpec popup_window(std::string label, std::string url);

}  // namespace taviscor::desktop::records
