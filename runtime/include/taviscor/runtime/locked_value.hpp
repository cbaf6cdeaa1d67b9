#pragma once

// A value that any thread may copy out, replace whole, or change in place,
// behind one reader-writer lock. Readers copy what they need and let go.
//
//   runtime::LockedValue<AppConfig> config;
//   config.update([](AppConfig& c) { c.monitoring_enabled = true; });

#include <utility>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

namespace taviscor::runtime {

template <class T>
class LockedValue {
 public:
  LockedValue() = default;
  explicit LockedValue(T value) : value_(std::move(value)) {}
  LockedValue(LockedValue&& other) noexcept {
    common::WriterLock lock(other.mutex_);
    value_ = std::move(other.value_);
  }
  LockedValue& operator=(LockedValue&&) = delete;

  T get() const {
    common::ReaderLock lock(mutex_);
    return value_;
  }
  void set(T value) {
    common::WriterLock lock(mutex_);
    value_ = std::move(value);
  }
  // Changes the value under one write lock, so concurrent changes of
  // different parts do not undo each other; returns the changed copy.
  template <class Change>
  T update(Change&& change) {
    common::WriterLock lock(mutex_);
    change(value_);
    return value_;
  }

 private:
  mutable common::SharedMutex mutex_;
  T value_ TAVISCOR_GUARDED_BY(mutex_) = T{};
};

}  // namespace taviscor::runtime
