#pragma once

// A byte trie built once from a set of strings, with children stored
// contiguously and sorted: compact, and walked without allocation.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taviscor::core::tokenizer {

class ByteTrie {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // `entries`: (key, value) with unique non-empty keys.
  explicit ByteTrie(std::vector<std::pair<std::string, std::uint32_t>> entries = {});

  // Calls fn(end_offset, value) for every key that is a prefix of `text`
  // starting at `start`, shortest first.
  template <typename Fn>
  void prefixes(std::string_view text, std::size_t start, Fn&& fn) const {
    std::uint32_t node = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
      const Node& n = nodes_[node];
      const auto c = static_cast<std::uint8_t>(text[i]);
      const auto first = nodes_.begin() + n.first_child;
      const auto last = first + n.children;
      const auto it =
          std::lower_bound(first, last, c, [](const Node& x, std::uint8_t v) { return x.label < v; });
      if (it == last || it->label != c) return;
      node = static_cast<std::uint32_t>(it - nodes_.begin());
      if (it->value != kNone) fn(i + 1, it->value);
    }
  }

 private:
  struct Node {
    std::uint32_t first_child = 0;
    std::uint32_t value = kNone;
    std::uint16_t children = 0;
    std::uint8_t label = 0;
  };
  std::vector<Node> nodes_;
};

inline ByteTrie::ByteTrie(std::vector<std::pair<std::string, std::uint32_t>> entries) {
  std::sort(entries.begin(), entries.end());
  nodes_.push_back(Node{});
  struct Pending {
    std::uint32_t node;
    std::size_t depth, lo, hi;
  };
  std::vector<Pending> queue{{0, 0, 0, entries.size()}};
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const Pending p = queue[q];
    std::size_t lo = p.lo;
    // The key that ends here sorts first in its range.
    if (lo < p.hi && entries[lo].first.size() == p.depth) {
      nodes_[p.node].value = entries[lo].second;
      ++lo;
    }
    nodes_[p.node].first_child = static_cast<std::uint32_t>(nodes_.size());
    std::uint16_t count = 0;
    while (lo < p.hi) {
      const auto c = static_cast<std::uint8_t>(entries[lo].first[p.depth]);
      std::size_t hi = lo;
      while (hi < p.hi && static_cast<std::uint8_t>(entries[hi].first[p.depth]) == c) ++hi;
      Node child;
      child.label = c;
      const auto index = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(child);
      queue.push_back({index, p.depth + 1, lo, hi});
      ++count;
      lo = hi;
    }
    nodes_[p.node].children = count;
  }
}

}  // namespace taviscor::core::tokenizer
