#pragma once

// What engines loaded one after another share instead of building it again:
// the tokenizers and ONNX Runtime sessions of model files, kept by path for
// the cache's lifetime (a file replaced on disk is not read again), and the
// rule pipelines, shared while an engine holds them (their patterns' DFA
// caches are not duplicated).
//
//   core::EngineCache cache;                                   // the caller owns it
//   auto first = Core::load_from_configs(configs, pool, &cache);
//   auto again = Core::load_from_configs(configs, pool, &cache);  // reads no file twice
//
// The cache must outlive the loads that use it, not the engines: an engine
// holds what it took. Safe for concurrent loads.

#include <memory>

namespace taviscor::core {

class EngineCache {
 public:
  EngineCache();
  ~EngineCache();
  EngineCache(const EngineCache&) = delete;
  EngineCache& operator=(const EngineCache&) = delete;

  // The engine's own view of the cache (defined in its sources).
  struct Parts;
  [[nodiscard]] Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace taviscor::core
