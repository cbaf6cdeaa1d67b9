#pragma once

// One shared instance of something costly, kept only while someone holds it:
// engines loaded at the same time share it, the last engine to go frees it,
// and a failed build is not remembered, so a later load tries again.

#include <expected>
#include <memory>
#include <mutex>

namespace taviscor::core {

template <typename T>
class SharedWhileAlive {
 public:
  // The live instance, or a new one from build() (which returns
  // std::expected<std::shared_ptr<const T>, E>). Builds run one at a time.
  template <typename Build>
  [[nodiscard]] auto get_or_build(Build&& build) -> decltype(build()) {
    const std::lock_guard lock(mutex_);
    if (auto live = instance_.lock()) return live;
    auto built = build();
    if (built) instance_ = *built;
    return built;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<const T> instance_;
};

}  // namespace taviscor::core
