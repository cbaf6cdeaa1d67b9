#include "pipelines/model_pipelines.hpp"

#include <fmt/format.h>

namespace taviscor::core::pipelines {

// The ONNX model pipelines are not part of this build yet: a configuration
// that asks for one fails its load with a clear message instead of running
// without the model.

std::expected<std::shared_ptr<const AuditPipeline>, Error> load_classic_pipeline(const ModelConfig& config) {
  return std::unexpected(Error{
      fmt::format("decoder kind \"{}\" needs the classic model pipeline, which this build does not have",
                  config.decoder),
      nullptr});
}

std::expected<std::shared_ptr<const AuditPipeline>, Error> load_gliner_pipeline(const ModelConfig& config) {
  return std::unexpected(
      Error{fmt::format("decoder kind \"{}\" needs the GLiNER model pipeline, which this build does not have",
                        config.decoder),
            nullptr});
}

}  // namespace taviscor::core::pipelines
