#pragma once

// Test support: lines that the threads of a service under test record (what
// it logged, emitted, asked for), read safely from the test's thread.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taviscor::testing {

class RecordedLines {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // A copy of every line so far, in the order recorded.
  [[nodiscard]] std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many lines hold `needle`.
  [[nodiscard]] std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace taviscor::testing
