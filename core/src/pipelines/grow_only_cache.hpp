#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

namespace taviscor::core::pipelines {

// A map that only grows, kept by its owner (an EngineCache). The lock is
// held for a lookup or an insertion, never while a file is read or a session
// built, so two threads loading one new key may both build it: the first to
// insert wins.
template <typename T>
class GrowOnlyCache {
 public:
  [[nodiscard]] std::shared_ptr<const T> find(const std::string& key) const {
    common::MutexLock lock(mutex_);
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
  }
  // Stores `value` unless another thread stored one first; returns the stored one.
  [[nodiscard]] std::shared_ptr<const T> insert(const std::string& key, std::shared_ptr<const T> value) {
    common::MutexLock lock(mutex_);
    return entries_.try_emplace(key, std::move(value)).first->second;
  }

 private:
  mutable common::Mutex mutex_;
  std::map<std::string, std::shared_ptr<const T>> entries_ TAVISCOR_GUARDED_BY(mutex_);
};

// The cached value of `key`, else build() stored (or the value another thread
// stored meanwhile); a failed build stores nothing.
template <typename T, typename E, typename Build>
[[nodiscard]] std::expected<std::shared_ptr<const T>, E> find_or_build(GrowOnlyCache<T>& cache,
                                                                       const std::string& key,
                                                                       Build&& build) {
  if (auto hit = cache.find(key)) return hit;
  std::expected<std::shared_ptr<const T>, E> built = build();
  if (!built) return built;
  return cache.insert(key, std::move(*built));
}

// The path's bytes as UTF-8 text, each invalid byte replaced by U+FFFD: the
// cache key of a configured path.
[[nodiscard]] std::string path_key(const std::filesystem::path& path);

}  // namespace taviscor::core::pipelines
