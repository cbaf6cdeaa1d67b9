#pragma once

// The threads the engine's calls run on. One call's work fans out (the rule
// pipelines side by side, long texts in pieces); splitting it pays while
// other processors are idle and costs where other calls would have used
// them: the pieces wait on each other, and the threads that wait take up
// other calls' pieces. So a call spreads only as far as the calls running
// beside it leave room:
//
//   alone                  all the pool's slots
//   with k-1 others        an even share, slots / k (at least one)
//   Spread::calling_thread the calling thread alone
//
// Each call works in a oneTBB arena of its own for as long as it runs (the
// pool keeps the arenas between calls), so a thread waiting for its call's
// pieces only ever takes up pieces of the same call. How a call was split
// never changes what it finds.

#include <cstdint>
#include <functional>
#include <memory>

namespace taviscor::core {

// The pool audit_all runs each call on. The application makes one and hands
// it to every engine it loads, so engines alive at the same time (an old one
// still answering during a reload) count each other's calls and share the
// processors instead of each taking all of them. Thread-safe.
class DetectionPool {
 public:
  // How far a call may spread.
  enum class Spread : std::uint8_t {
    by_load,         // over its share of the slots (see above)
    calling_thread,  // on the calling thread alone: work too small to split
  };

  // `slots`: the most threads one call may spread over, its calling thread
  // included; 0: one per logical processor.
  explicit DetectionPool(int slots = 0);
  ~DetectionPool();
  DetectionPool(const DetectionPool&) = delete;
  DetectionPool& operator=(const DetectionPool&) = delete;

  // Runs `work` on the calling thread and the threads its share gives it,
  // and waits for it; everything it fans out stays on those threads. An
  // exception from `work` reaches the caller.
  void execute(const std::function<void()>& work, Spread spread = Spread::by_load);

  // The threads a call that started now would spread over (with
  // Spread::by_load): the slots over the calls running, this one included.
  [[nodiscard]] int share_for_next_call() const;

  // The pool of engines loaded without one (tests, tools): made on first
  // use, kept until the process ends.
  [[nodiscard]] static std::shared_ptr<DetectionPool> fallback();

 private:
  struct Arenas;
  std::unique_ptr<Arenas> arenas_;
};

}  // namespace taviscor::core
