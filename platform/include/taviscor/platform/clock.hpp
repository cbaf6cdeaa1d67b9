#pragma once

// The wall clock, behind an interface so that tests run on a manual clock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace taviscor::platform {

using TimePoint = std::chrono::system_clock::time_point;

// A source of wall-clock time. Implementations are safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The process's real wall clock.
Clock& system_clock();

// A clock that moves only when told to. Safe for concurrent use.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_ns_(to_ns(start)) {}
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(now_ns_.load())); }
  void set(TimePoint t) { now_ns_.store(to_ns(t)); }
  void advance(std::chrono::nanoseconds by) { now_ns_.fetch_add(by.count()); }

 private:
  static std::int64_t to_ns(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::atomic<std::int64_t> now_ns_;
};

// Unix milliseconds of a time point.
inline std::int64_t unix_millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace taviscor::platform
