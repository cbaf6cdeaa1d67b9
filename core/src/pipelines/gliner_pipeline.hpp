#pragma once

// The GLiNER pipeline in its token-level form: the entity descriptions and the
// words of the text travel in one sequence, the model scores for every word
// and description whether the word starts, ends or lies inside such an entity,
// and spans whose three probabilities all reach the threshold are reported.
// For this pipeline the "tokens" of token_offsets are words.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "heuristics/pattern.hpp"
#include "pipelines/ort_session.hpp"
#include "taviscor/core/engine_cache.hpp"
#include "taviscor/core/model_config.hpp"
#include "taviscor/core/pipeline.hpp"
#include "taviscor/core/tokenizer/hf_tokenizer.hpp"

namespace taviscor::core::pipelines {

// The sequence length used when the tokenizer description sets no truncation
// limit: the position limit of the encoders GLiNER models are built on.
inline constexpr std::size_t kDefaultGlinerSequenceLimit = 512;

struct GlinerWord {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The model, its tokenizer and the word splitter.
struct TokenLevelModel {
  std::optional<std::size_t> max_words;
  std::shared_ptr<const tokenizer::HfTokenizer> tokenizer;
  std::shared_ptr<const OrtModel> model;
  std::int64_t cls_id = 0;
  std::int64_t sep_id = 0;
  std::int64_t pad_id = 0;
  // Longest sequence the model is given, in model tokens, [CLS] and [SEP] included.
  std::size_t max_sequence = kDefaultGlinerSequenceLimit;
  heuristics::RulePattern word_pattern;

  // The words of `text`, at most min(limit, max_words) of them.
  [[nodiscard]] std::vector<GlinerWord> split_text_words(std::string_view text, std::size_t limit) const;
  // Ids of `piece` encoded alone, without special tokens.
  [[nodiscard]] std::expected<std::vector<std::int64_t>, Error> encode_piece(std::string_view piece) const;
};

class GlinerPipeline final : public AuditPipeline {
 public:
  // Fails with the messages of the labels, tokenizer, [CLS]/[SEP], model and
  // word-pattern steps. The session comes from `cache`, shared by every
  // pipeline loaded through it with the same model path.
  [[nodiscard]] static std::expected<std::shared_ptr<const GlinerPipeline>, Error> load(
      const ModelConfig& config, EngineCache& cache);

  // Entities of the first words of `text`: at most `max_length` words and no
  // more than fit the model's sequence after the prompt. `context` is unused.
  [[nodiscard]] std::expected<PipelineOutput, Error> audit(std::string_view text, std::size_t max_length,
                                                           AuditContext context) const override;
  // The byte ranges of exactly the words audit scores for this limit.
  [[nodiscard]] std::expected<std::vector<ByteRange>, Error> token_offsets(
      std::string_view text, std::size_t max_length) const override;

  [[nodiscard]] const TokenLevelModel& token_model() const { return token_model_; }
  [[nodiscard]] const std::vector<GlinerLabelEntry>& labels() const { return labels_; }
  [[nodiscard]] float threshold() const { return threshold_; }

  // The model's input sequence: [CLS], the prompt pieces ("<<ENT>>" and the
  // prompt of each label, then "<<SEP>>"), the words, [SEP].
  struct Sequence {
    std::vector<GlinerWord> words;
    std::vector<std::int64_t> input_ids;
    std::vector<std::int64_t> attention_mask;
    std::vector<std::int64_t> words_mask;  // at each word's first token its number, from 1
  };
  // The words that fit and the model inputs built from them.
  [[nodiscard]] std::expected<Sequence, Error> build_sequence(std::string_view text,
                                                              std::size_t max_length) const;

  GlinerPipeline(TokenLevelModel token_model, std::vector<GlinerLabelEntry> labels, float threshold)
      : token_model_(std::move(token_model)), labels_(std::move(labels)), threshold_(threshold) {}

 private:
  TokenLevelModel token_model_;
  std::vector<GlinerLabelEntry> labels_;
  float threshold_;
};

// Decodes GLiNER logits for `words` and `labels` into deduplicated entities.
// Accepts [1, W, C, 3] and [3, 1, W, C]; other shapes fail with their text.
[[nodiscard]] std::expected<PipelineOutput, Error> decode_gliner_logits(
    const Logits& logits, const std::vector<GlinerWord>& words, const std::vector<GlinerLabelEntry>& labels,
    float threshold);

}  // namespace taviscor::core::pipelines
