#pragma once

// The detection engine: named pipelines over one text, run in parallel.
//
//   auto core = Core::load_from_configs(configs);      // blocking; may read model files
//   if (!core) log(core.error().detailed());       // message and causes
//   auto results = (*core)->audit_all(text, 256, 0);   // one entry per model name
//
// A Core is immutable once built and shared between threads by shared_ptr.
// audit_all runs the pipelines of one call on the pool the Core was given
// (detection_pool.hpp: one call spreads over the processors other calls
// leave free, texts too short to split on the calling thread); apart from
// the intra-operator threads of its ONNX Runtime sessions the engine starts
// no other threads, and it writes no log lines.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taviscor/core/detection_pool.hpp"
#include "taviscor/core/engine_cache.hpp"
#include "taviscor/core/error.hpp"
#include "taviscor/core/model_config.hpp"
#include "taviscor/core/pipeline.hpp"
#include "taviscor/core/types.hpp"

namespace taviscor::core {

using AuditResults = std::unordered_map<std::string, std::expected<PipelineOutput, CoreError>>;

class Core {
 public:
  using PipelineMap = std::unordered_map<std::string, std::shared_ptr<const AuditPipeline>>;

  // Without a pool: the fallback pool.
  explicit Core(PipelineMap pipelines, std::shared_ptr<DetectionPool> pool = nullptr);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Builds one pipeline per configuration, in list order; a later
  // configuration with the same name replaces the earlier one. An unknown
  // decoder kind (compared case-sensitively) fails the whole load with
  // UnsupportedDecoder; a pipeline that cannot be built (a model file, or a
  // built-in rule that does not compile) fails it with PipelineLoad. On
  // failure nothing built so far is kept. The engine runs on `pool`
  // (null: the fallback pool). Tokenizers, sessions and rule pipelines come
  // from `cache` when it holds them and are kept there (null: a cache of
  // this load alone); the cache need not outlive the engine.
  [[nodiscard]] static std::expected<std::shared_ptr<const Core>, CoreError> load_from_configs(
      std::span<const ModelConfig> configs, std::shared_ptr<DetectionPool> pool = nullptr,
      EngineCache* cache = nullptr);

  // Every model's result for `text`: a PipelineOutput, or PipelineExecution
  // with operation "audit_all" for a pipeline that failed. Never fails as a
  // whole. Blocks until all pipelines finish; a caller that is a worker of the
  // pool takes part in the work. Thread-safe.
  [[nodiscard]] AuditResults audit_all(std::string_view text, std::size_t max_length,
                                       AuditContext context) const;

  // The names of all pipelines, in unspecified order.
  [[nodiscard]] std::vector<std::string> model_names() const;

  // The byte ranges of the named model's tokens of `text`, with the limit
  // max(max_length, text.size() + 32) so that every token is returned.
  // ModelNotFound for an unknown name; PipelineExecution ("token_offsets")
  // when the pipeline fails.
  [[nodiscard]] std::expected<std::vector<ByteRange>, CoreError> token_offsets(std::string_view model_name,
                                                                               std::string_view text,
                                                                               std::size_t max_length) const;

 private:
  // One pass over the text for the rule pipelines' first passes.
  struct RuleFirstPass;

  PipelineMap pipelines_;
  std::shared_ptr<DetectionPool> pool_;
  std::shared_ptr<const RuleFirstPass> rule_pass_;  // null with fewer than two rule pipelines
  // Every rule pipeline's first pass in one set, those that keep their own
  // included, for texts that read well that way (see core.cpp); null when
  // no pipeline keeps its own pass or it cannot be built.
  std::shared_ptr<const RuleFirstPass> whole_rule_pass_;
  // For calls spread over many threads: the rule pipelines whose own pass
  // reads in one pass (not in windows) in one set; the others run their own
  // beside it. Null with fewer than two of them.
  std::shared_ptr<const RuleFirstPass> spread_rule_pass_;

  // The combined pass a call on `text` takes, in the arena it runs in; null:
  // each rule pipeline runs its own.
  [[nodiscard]] const RuleFirstPass* rule_first_pass(std::string_view text) const;
};

}  // namespace taviscor::core
