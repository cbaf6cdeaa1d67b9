#pragma once

// One shared instance of something costly, kept only while someone holds it:
// engines loaded at the same time share it, the last engine to go frees it,
// and a failed build is not remembered, so a later load tries again.

#include <expected>
#include <memory>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

namespace taviscor::core {

template <typename T>
class SharedWhileAlive {
 public:
  // The live instance, or a new one from build() (which returns
  // std::expected<std::shared_ptr<const T>, E>). Builds run one at a time.
  template <typename Build>
  [[nodiscard]] auto get_or_build(Build&& build) -> decltype(build()) {
    common::MutexLock lock(mutex_);
    if (auto live = instance_.lock()) return live;
    auto built = build();
    if (built) instance_ = *built;
    return built;
  }

 private:
  common::Mutex mutex_;
  std::weak_ptr<const T> instance_ TAVISCOR_GUARDED_BY(mutex_);
};

}  // namespace taviscor::core
