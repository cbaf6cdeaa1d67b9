#pragma once

// The turn-taking of one store's live prunes (LiveRepo::prune_expired).
//
// Every live page poll and the monitoring writer prune before they read or
// write, and each prune holds SQLite's write lock while it searches the live
// tables. Left to SQLite's busy handler, which polls with growing sleeps and
// keeps no order, several pollers pruning at once could keep one of them
// waiting past the busy time-out ("database is locked"). Here they queue on
// a mutex instead, and a caller for whom a prune was completed while it
// waited has nothing left to remove.

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

namespace taviscor::store {

struct LivePruneGate {
  std::mutex turn;                   // held for the length of one prune
  std::atomic<std::uint64_t> begun{0};  // prunes begun so far
  // The latest successful prune: its number among the begun ones and its
  // cut-off.
  std::uint64_t done_number = 0;
  std::int64_t done_cutoff = std::numeric_limits<std::int64_t>::min();
};

}  // namespace taviscor::store
