/*
 * Loads a concrete pipeline and hands it back as the common AuditPipeline type. The two builders
 * differ only in the class they load, and a load error is passed on unchanged.
 */
#include "pipelines/model_pipelines.hpp"

#include "pipelines/classic_pipeline.hpp"
#include "pipelines/gliner_pipeline.hpp"

namespace taviscor::core::pipelines {

std::expected<std::shared_ptr<const AuditPipeline>, Error> load_classic_pipeline(const ModelConfig& config,
                                                                                 EngineCache& cache) {
  auto pipeline = ClassicPipeline::load(config, cache);
  if (!pipeline) return std::unexpected(std::move(pipeline).error());
  // expected does not convert the pointer type by itself in a plain return of `pipeline`, so the
  // pointer is moved out and converted to the base class explicitly.
  return std::shared_ptr<const AuditPipeline>(std::move(*pipeline));
}

std::expected<std::shared_ptr<const AuditPipeline>, Error> load_gliner_pipeline(const ModelConfig& config,
                                                                                EngineCache& cache) {
  auto pipeline = GlinerPipeline::load(config, cache);
  if (!pipeline) return std::unexpected(std::move(pipeline).error());
  return std::shared_ptr<const AuditPipeline>(std::move(*pipeline));
}

}  // namespace taviscor::core::pipelines
