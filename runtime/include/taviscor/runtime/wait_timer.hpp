#pragma once

// Where a task waits for a limit to pass: the steady clock's timers in the
// application, a timer that moves only when told to in tests (the decision
// pop-up's answer wait, the extension proxy's force-stop wait).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <asio/awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

namespace taviscor::runtime {

// Implementations are thread-safe.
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

}  // namespace taviscor::runtime
