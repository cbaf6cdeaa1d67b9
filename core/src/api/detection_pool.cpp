#include "taviscor/core/detection_pool.hpp"

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "taviscor/common/mutex.hpp"

namespace taviscor::core {

struct DetectionPool::Arenas {
  explicit Arenas(int most) : slots(most > 0 ? most : std::max(1, tbb::info::default_concurrency())) {
    idle.resize(static_cast<std::size_t>(slots) + 1);
  }

  // An arena of `share` slots no other call uses; one of the kept ones when
  // there is one.
  std::unique_ptr<tbb::task_arena> take(int share) {
    {
      common::MutexLock lock(mutex);
      auto& kept = idle[static_cast<std::size_t>(share)];
      if (!kept.empty()) {
        auto arena = std::move(kept.back());
        kept.pop_back();
        return arena;
      }
    }
    // One slot is the calling thread's; the market's workers fill the rest
    // as far as the other arenas leave them free.
    auto arena = std::make_unique<tbb::task_arena>(share, 1);
    arena->initialize();
    return arena;
  }

  // Keeps `arena` for a later call of the same share. At most as many are
  // kept of each share as calls of that share once ran at the same time.
  void give(int share, std::unique_ptr<tbb::task_arena> arena) {
    common::MutexLock lock(mutex);
    idle[static_cast<std::size_t>(share)].push_back(std::move(arena));
  }

  const int slots;
  std::atomic<int> calls{0};  // running now
  common::Mutex mutex;
  // The arenas no call runs in, by their number of slots (index 0 unused).
  std::vector<std::vector<std::unique_ptr<tbb::task_arena>>> idle TAVISCOR_GUARDED_BY(mutex);
};

DetectionPool::DetectionPool(int slots) : arenas_(std::make_unique<Arenas>(slots)) {}

DetectionPool::~DetectionPool() = default;

int DetectionPool::share_for_next_call() const {
  return std::max(1, arenas_->slots / (arenas_->calls.load(std::memory_order_relaxed) + 1));
}

void DetectionPool::execute(const std::function<void()>& work, Spread spread) {
  Arenas& arenas = *arenas_;
  // The share is taken as the call starts: a call that started alone keeps
  // its threads while others start beside it (oneTBB's market then moves
  // its workers over to their arenas as their pieces end).
  const int running = arenas.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  struct Leave {
    std::atomic<int>& calls;
    ~Leave() { calls.fetch_sub(1, std::memory_order_relaxed); }
  } leave{arenas.calls};
  const int share = spread == Spread::calling_thread ? 1 : std::max(1, arenas.slots / running);
  struct Lease {
    Arenas& arenas;
    int share;
    std::unique_ptr<tbb::task_arena> arena;
    ~Lease() { arenas.give(share, std::move(arena)); }
  } lease{arenas, share, arenas.take(share)};
  lease.arena->execute(work);
}

std::shared_ptr<DetectionPool> DetectionPool::fallback() {
  // Never destroyed: an engine may still run on it while the process exits.
  static auto* pool = new std::shared_ptr<DetectionPool>(std::make_shared<DetectionPool>());
  return *pool;
}

}  // namespace taviscor::core
