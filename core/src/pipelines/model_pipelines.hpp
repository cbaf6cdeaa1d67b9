#pragma once

// Builders of the model pipelines, called by Core::load_from_configs for the
// decoder kinds "ner" and "classifier" (the classic ONNX pipeline) and
// "gliner". Each returns the pipeline or the failure that load_from_configs
// reports as PipelineLoad for the model.

#include <expected>
#include <memory>

#include "taviscor/core/engine_cache.hpp"
#include "taviscor/core/error.hpp"
#include "taviscor/core/model_config.hpp"
#include "taviscor/core/pipeline.hpp"

namespace taviscor::core::pipelines {

[[nodiscard]] std::expected<std::shared_ptr<const AuditPipeline>, Error> load_classic_pipeline(
    const ModelConfig& config, EngineCache& cache);

[[nodiscard]] std::expected<std::shared_ptr<const AuditPipeline>, Error> load_gliner_pipeline(
    const ModelConfig& config, EngineCache& cache);

}  // namespace taviscor::core::pipelines
