/*
 * Finds entities in a text by giving the model the label prompts and the text's words in one
 * sequence. load gathers the tokenizer, session, word pattern, labels and threshold once, and the
 * finished pipeline is then only read. For each text, build_sequence picks the words that fit and
 * lays out the input tensors, audit runs the model on them, and decode_gliner_logits turns the
 * scores into spans. The word list ties these steps together: its order gives the numbers in
 * words_mask and the word axis of the logits, and its byte offsets become the entity positions.
 */
#include "pipelines/gliner_pipeline.hpp"

#include "api/engine_cache_parts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "pipelines/grow_only_cache.hpp"
#include "pipelines/ort_session.hpp"
#include "taviscor/core/gliner_config.hpp"

namespace taviscor::core::pipelines {
namespace {

// Used by load only when neither the model configuration nor the built-in settings give a
// threshold.
constexpr float kFallbackThreshold = 0.3F;
// Parts joined by single hyphens or underscores stay one word, and any other character that is not
// a space is a word of its own: "e-mail, ok" splits into "e-mail", "," and "ok".
constexpr std::string_view kWordPattern = R"(\w+(?:[-_]\w+)*|\S)";

float sigmoid(float x) { return 1.0F / (1.0F + std::exp(-x)); }

std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

// The smaller of the two limits applies. Matching goes on over the whole text after the limit is
// reached, but later matches are ignored. The offsets are byte positions in `text`.
std::vector<GlinerWord> TokenLevelModel::split_text_words(std::string_view text, std::size_t limit) const {
  const std::size_t effective = max_words ? std::min(limit, *max_words) : limit;
  std::vector<GlinerWord> words;
  if (effective == 0) return words;
  const heuristics::ScanText scan(text);
  word_pattern.for_each_match(scan, [&](std::size_t start, std::size_t end) {
    if (words.size() < effective) words.push_back({std::string(text.substr(start, end - start)), start, end});
  });
  return words;
}

std::expected<std::vector<std::int64_t>, Error> TokenLevelModel::encode_piece(std::string_view piece) const {
  auto ids = tokenizer->encode_piece(piece);
  if (!ids) return std::unexpected(Error{ids.error().message(), nullptr});
  return std::move(*ids);
}

std::expected<std::shared_ptr<const GlinerPipeline>, Error> GlinerPipeline::load(const ModelConfig& config,
                                                                                 EngineCache& cache) {
  const GlinerConfig& defaults = GLINER_DEFAULTS();
  // An empty configured list counts as unset and falls back to the built-in labels.
  std::vector<GlinerLabelEntry> labels =
      config.gliner_labels && !config.gliner_labels->empty() ? *config.gliner_labels : defaults.labels;
  if (labels.empty()) {
    return std::unexpected(
        Error{"GLiNER requires labels: set gliner_labels in the model configuration or fill the built-in "
              "label list",
              nullptr});
  }
  const float threshold = config.ner_threshold.value_or(defaults.threshold.value_or(kFallbackThreshold));

  TokenLevelModel token_model;
  token_model.max_words = config.gliner_max_length ? config.gliner_max_length : defaults.max_length;
  auto tokenizer = tokenizer::HfTokenizer::from_file(config.tokenizer_path);
  if (!tokenizer) return std::unexpected(Error{tokenizer.error().message(), nullptr});
  token_model.tokenizer = std::make_shared<const tokenizer::HfTokenizer>(std::move(*tokenizer));
  // build_sequence writes both special ids itself, since pieces are encoded without them, so a
  // tokenizer lacking either one cannot be used.
  const auto cls = token_model.tokenizer->token_to_id("[CLS]");
  if (!cls) return std::unexpected(Error{"GLiNER tokenizer missing [CLS] token", nullptr});
  const auto sep = token_model.tokenizer->token_to_id("[SEP]");
  if (!sep) return std::unexpected(Error{"GLiNER tokenizer missing [SEP] token", nullptr});
  token_model.cls_id = *cls;
  token_model.sep_id = *sep;
  token_model.pad_id = token_model.tokenizer->token_to_id("[PAD]").value_or(0);
  // A truncation limit in the tokenizer description replaces the default sequence limit. It is
  // only read here; build_sequence enforces it by leaving out whole words.
  if (const auto& truncation = token_model.tokenizer->tokenizer().truncation()) {
    token_model.max_sequence = truncation->max_length;
  }

  auto model = shared_session_from_file(cache.parts().sessions, config.model_path);
  if (!model) {
    // path_key replaces invalid bytes, which matters because dump() throws on text that is not
    // valid UTF-8. The dump also puts the path in quotes and escapes it.
    return std::unexpected(
        Error::with_context(fmt::format("Failed to load GLiNER model from {}",
                                        nlohmann::json(path_key(config.model_path)).dump()),
                            std::move(model).error()));
  }
  token_model.model = std::move(*model);

  auto pattern = heuristics::RulePattern::compile("gliner-word", kWordPattern);
  if (!pattern) {
    return std::unexpected(
        Error::with_context("failed to compile GLiNER token word splitter", pattern.error()));
  }
  token_model.word_pattern = std::move(*pattern);
  return std::make_shared<const GlinerPipeline>(std::move(token_model), std::move(labels), threshold);
}

// Encodes the prompt first, because its length decides how much room the words get, then selects
// words, and only then allocates and fills the three arrays. An encoding failure at any piece
// fails the whole call.
std::expected<GlinerPipeline::Sequence, Error> GlinerPipeline::build_sequence(std::string_view text,
                                                                              std::size_t max_length) const {
  Sequence seq;
  std::vector<std::int64_t> prompt;
  auto append_piece = [&](const std::string& piece) -> std::optional<Error> {
    auto ids = token_model_.encode_piece(piece);
    if (!ids) return std::move(ids).error();
    prompt.insert(prompt.end(), ids->begin(), ids->end());
    return std::nullopt;
  };
  // "<<ENT>>" and the prompt are encoded as pieces of their own: a tokenizer
  // that marks word starts sees the prompt as the start of a text.
  for (const auto& label : labels_) {
    if (auto failed = append_piece("<<ENT>>")) return std::unexpected(std::move(*failed));
    if (auto failed = append_piece(label.prompt)) return std::unexpected(std::move(*failed));
  }
  if (auto failed = append_piece("<<SEP>>")) return std::unexpected(std::move(*failed));

  // One huge word must not make a sequence of thousands of tokens: words are
  // taken while [CLS], prompt, words and [SEP] fit the model's sequence limit,
  // stopping before the first word that would pass it.
  std::size_t length = prompt.size() + 2;
  // Kept parallel to seq.words: entry k holds the ids of word k.
  std::vector<std::vector<std::int64_t>> word_ids;
  for (auto& word : token_model_.split_text_words(text, max_length)) {
    auto ids = token_model_.encode_piece(word.text);
    if (!ids) return std::unexpected(std::move(ids).error());
    // Stops at the first word that does not fit instead of trying shorter ones after it, so the
    // chosen words are an unbroken run from the start of the text. With a limit of 512 and a
    // 100-token prompt, words may use 410 tokens.
    if (length + ids->size() > token_model_.max_sequence) break;
    length += ids->size();
    word_ids.push_back(std::move(*ids));
    seq.words.push_back(std::move(word));
  }

  // `length` is the exact number of write calls below, so every padding id and zero attention
  // entry is overwritten. Changing what is written means changing how `length` is counted.
  seq.input_ids.assign(length, token_model_.pad_id);
  seq.attention_mask.assign(length, 0);
  seq.words_mask.assign(length, 0);
  std::size_t at = 0;
  auto write = [&](std::int64_t id) {
    seq.input_ids[at] = id;
    seq.attention_mask[at] = 1;
    ++at;
  };
  write(token_model_.cls_id);
  for (auto id : prompt) write(id);
  for (std::size_t k = 0; k < word_ids.size(); ++k) {
    for (std::size_t i = 0; i < word_ids[k].size(); ++i) {
      // Must come before write, which advances `at`. Words of two tokens and one token give the
      // mask 1, 0, 2; the prompt and special tokens keep 0.
      if (i == 0) seq.words_mask[at] = static_cast<std::int64_t>(k + 1);
      write(word_ids[k][i]);
    }
  }
  write(token_model_.sep_id);
  return seq;
}

std::expected<PipelineOutput, Error> GlinerPipeline::audit(std::string_view text, std::size_t max_length,
                                                           AuditContext) const {
  auto seq = build_sequence(text, max_length);
  if (!seq) return std::unexpected(std::move(seq).error());
  const auto length = static_cast<std::int64_t>(seq->input_ids.size());
  const std::int64_t word_count = static_cast<std::int64_t>(seq->words.size());
  // One text per run, so the batch dimension is 1. text_lengths counts words, not tokens, and
  // points at the local `word_count`, which has to stay alive through run_model.
  const Int64Input inputs[] = {{"input_ids", {1, length}, seq->input_ids},
                               {"attention_mask", {1, length}, seq->attention_mask},
                               {"words_mask", {1, length}, seq->words_mask},
                               {"text_lengths", {1, 1}, std::span<const std::int64_t>(&word_count, 1)}};
  auto outputs = run_model(*token_model_.model, inputs);
  if (!outputs) return std::unexpected(std::move(outputs).error());
  // The output is looked up by name with no fallback to another one, unlike in OrtRunner::run.
  const auto index = output_index(*token_model_.model, "logits");
  if (!index) return std::unexpected(Error{"GLiNER logits output missing", nullptr});
  auto logits = read_float_tensor((*outputs)[*index]);
  if (!logits) return std::unexpected(std::move(logits).error());
  return decode_gliner_logits(*logits, seq->words, labels_, threshold_);
}

// Goes through the same build_sequence as audit, so both apply the same word and token limits. It
// needs the tokenizer but does not run the model.
std::expected<std::vector<ByteRange>, Error> GlinerPipeline::token_offsets(std::string_view text,
                                                                           std::size_t max_length) const {
  auto seq = build_sequence(text, max_length);
  if (!seq) return std::unexpected(std::move(seq).error());
  std::vector<ByteRange> ranges;
  ranges.reserve(seq->words.size());
  for (const auto& word : seq->words) ranges.emplace_back(word.start, word.end);
  return ranges;
}

std::expected<PipelineOutput, Error> decode_gliner_logits(const Logits& logits,
                                                          const std::vector<GlinerWord>& words,
                                                          const std::vector<GlinerLabelEntry>& labels,
                                                          float threshold) {
  const auto& shape = logits.shape;
  const std::size_t w_count = words.size();
  const std::size_t c_count = labels.size();
  if (shape.size() != 4)
    return std::unexpected(Error{"unexpected GLiNER logits rank: " + shape_text(shape), nullptr});
  // Both layouts carry three scores per word and label; they differ in whether the score kind is
  // the last axis or the first. Matching the word and label counts here keeps the index computed
  // in `p` in range.
  const bool words_first = shape[0] == 1 && shape[1] == w_count && shape[2] == c_count && shape[3] == 3;
  const bool planes_first = shape[0] == 3 && shape[1] == 1 && shape[2] == w_count && shape[3] == c_count;
  if (!words_first && !planes_first) {
    return std::unexpected(Error{fmt::format("unexpected GLiNER logits shape: {}, words={}, classes={}",
                                             shape_text(shape), w_count, c_count),
                                 nullptr});
  }
  if (logits.values.size() != 3 * w_count * c_count) {
    return std::unexpected(Error{"GLiNER logits hold fewer values than their shape", nullptr});
  }
  enum Plane : std::size_t { kStart = 0, kEnd = 1, kInside = 2 };
  auto p = [&](std::size_t k, std::size_t w, std::size_t c) {
    // With 2 words and 3 labels, the end score of word 1 and label 2 is at (1 * 3 + 2) * 3 + 1 =
    // 16 in the first layout and at (1 * 2 + 1) * 3 + 2 = 11 in the second.
    const std::size_t at = words_first ? (w * c_count + c) * 3 + k : (k * w_count + w) * c_count + c;
    return sigmoid(logits.values[at]);
  };

  std::vector<Entity> found;
  for (std::size_t c = 0; c < c_count; ++c) {
    for (std::size_t s = 0; s < w_count; ++s) {
      if (p(kStart, s, c) < threshold) continue;
      float inside_sum = 0.0F;
      std::string word;
      // Tries each end word for this start, so one start can yield several nested spans. If two
      // words have inside scores 0.9 and 0.7 and both pass as ends, the spans score 0.9 and 0.8.
      for (std::size_t e = s; e < w_count; ++e) {
        const float inside = p(kInside, e, c);
        // Every longer span from s contains e too.
        if (inside < threshold) break;
        inside_sum += inside;
        // The reported word is joined with single spaces and can differ from the source: "a,b"
        // becomes "a , b". The start and end offsets still refer to the original text.
        if (e > s) word += ' ';
        word += words[e].text;
        // A word that is no end may still lie inside a longer span, so the search goes on.
        if (p(kEnd, e, c) < threshold) continue;
        found.push_back(Entity{.entity_group = labels[c].entity_group,
                               .score = inside_sum / static_cast<float>(e - s + 1),
                               .word = word,
                               .start = words[s].start,
                               .end = words[e].end});
      }
    }
  }
  PipelineOutput::Entities result;
  // Overlapping candidates, also those of different labels, are collected above without any check
  // and settled here, before the score is averaged.
  result.entities = deduplicate_entities_by_span(std::move(found));
  result.flagged = !result.entities.empty();
  if (!result.entities.empty()) {
    float sum = 0.0F;
    for (const auto& entity : result.entities) sum += entity.score;
    result.score = sum / static_cast<float>(result.entities.size());
  }
  return result;
}

}  // namespace taviscor::core::pipelines
