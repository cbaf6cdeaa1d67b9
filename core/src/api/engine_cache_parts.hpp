#pragma once

// The parts of an EngineCache, for the builders of pipelines.

#include "api/shared_while_alive.hpp"
#include "pipelines/grow_only_cache.hpp"
#include "pipelines/ort_session.hpp"
#include "taviscor/core/engine_cache.hpp"
#include "taviscor/core/pipeline.hpp"
#include "taviscor/core/runner.hpp"
#include "taviscor/core/tokenizer/hf_tokenizer.hpp"

namespace taviscor::core {

struct EngineCache::Parts {
  // By path: the classic pipelines' tokenizers and runners, and every model
  // pipeline's session.
  pipelines::GrowOnlyCache<tokenizer::HfTokenizer> tokenizers;
  pipelines::GrowOnlyCache<ModelRunner> runners;
  pipelines::GrowOnlyCache<pipelines::OrtModel> sessions;
  // One per rule kind (heuristics::HeuristicKind), and the tool policy.
  SharedWhileAlive<AuditPipeline> rule_pipelines[3];
  SharedWhileAlive<AuditPipeline> tool_policy;
};

}  // namespace taviscor::core
