#pragma once

// The main thread's queue, as the system's frameworks deliver their
// callbacks on it: work posted from any thread runs on the thread that runs
// the loop, one item at a time, in the order it was posted.
//
//   platform::RunLoop loop;
//   loop.post([&] { ... loop.quit(0); });
//   return loop.run();   // 0

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace taviscor::platform {

// Where a framework delivers callbacks. Implementations are thread-safe.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // False when the queue no longer runs anything (the work is dropped).
  virtual bool post(std::function<void()> work) = 0;
};

// A queue and the loop that runs it on the calling thread.
class RunLoop final : public MainQueue {
 public:
  RunLoop() = default;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  bool post(std::function<void()> work) override;
  // Runs `work` once `delay` has passed (or later, after what is due before it).
  bool post_after(std::chrono::milliseconds delay, std::function<void()> work);
  // Runs posted work until `quit`; gives quit's code. Work still queued then
  // is dropped without running.
  int run();
  // Ends `run` after the item that is running; later posts are refused.
  void quit(int code);

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Due time and posting order: work due at the same time keeps its order.
  std::map<std::pair<Clock::time_point, unsigned long long>, std::function<void()>>
      queue_;                     // guarded by mutex_
  unsigned long long next_ = 0;   // guarded by mutex_
  std::optional<int> quit_code_;  // guarded by mutex_
};

}  // namespace taviscor::platform
