#pragma once

// The classic pipeline: one ONNX token classifier ("ner") or sequence
// classifier ("classifier") with its tokenizer and decoder.
//
// Tokenizers and sessions are cached for the life of the process, keyed by
// the configured path as text: every pipeline naming the same file shares
// them, also after the engine is dropped and rebuilt, and a file replaced on
// disk is not reloaded.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "taviscor/core/decoder.hpp"
#include "taviscor/core/engine_cache.hpp"
#include "taviscor/core/model_config.hpp"
#include "taviscor/core/pipeline.hpp"
#include "taviscor/core/runner.hpp"
#include "taviscor/core/tokenizer/hf_tokenizer.hpp"

namespace taviscor::core::pipelines {

class ClassicPipeline final : public AuditPipeline {
 public:
  // Loads tokenizer, session, labels and decoder in this order, taking the
  // tokenizer and session of a path `cache` holds; a failure at the labels
  // or the decoder leaves the tokenizer and session cached.
  [[nodiscard]] static std::expected<std::shared_ptr<const ClassicPipeline>, Error> load(
      const ModelConfig& config, EngineCache& cache);

  ClassicPipeline(std::shared_ptr<const tokenizer::HfTokenizer> tokenizer,
                  std::shared_ptr<const ModelRunner> runner, std::shared_ptr<const Decoder> decoder)
      : tokenizer_(std::move(tokenizer)), runner_(std::move(runner)), decoder_(std::move(decoder)) {}

  [[nodiscard]] std::expected<PipelineOutput, Error> audit(std::string_view text, std::size_t max_length,
                                                           AuditContext context) const override;
  [[nodiscard]] std::expected<std::vector<ByteRange>, Error> token_offsets(
      std::string_view text, std::size_t max_length) const override;

  [[nodiscard]] const std::shared_ptr<const tokenizer::HfTokenizer>& tokenizer() const { return tokenizer_; }
  [[nodiscard]] const std::shared_ptr<const ModelRunner>& runner() const { return runner_; }

 private:
  std::shared_ptr<const tokenizer::HfTokenizer> tokenizer_;
  std::shared_ptr<const ModelRunner> runner_;
  std::shared_ptr<const Decoder> decoder_;
};

// The labels of "config.json" beside the model: id2label ordered by id.
[[nodiscard]] std::expected<std::vector<std::string>, Error> labels_from_config_json(
    const std::filesystem::path& model_path);

}  // namespace taviscor::core::pipelines
