#pragma once

// A set of disjoint byte spans with logarithmic overlap queries, for the
// "keep a span only when it overlaps none kept before" rules.

#include <cstddef>
#include <iterator>
#include <map>

namespace taviscor::core {

class SpanSet {
 public:
  // True when [start, end) overlaps a span of the set; touching spans do not
  // overlap.
  [[nodiscard]] bool overlaps(std::size_t start, std::size_t end) const {
    // Spans of the set never overlap, so across distinct starts their ends
    // ascend: the spans of the largest start below `end` reach furthest.
    auto next = spans_.lower_bound(end);
    if (next == spans_.begin()) return false;
    return start < std::prev(next)->second;
  }

  // Adds [start, end); the caller has checked that it overlaps nothing.
  // Several spans may share a start (empty ones); the furthest end is kept.
  void insert(std::size_t start, std::size_t end) {
    auto [it, inserted] = spans_.emplace(start, end);
    if (!inserted && it->second < end) it->second = end;
  }

 private:
  std::map<std::size_t, std::size_t> spans_;  // start -> furthest end
};

}  // namespace taviscor::core
