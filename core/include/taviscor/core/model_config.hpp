#pragma once

// Configuration of one detection model, as the pipeline configuration file's
// model tables give it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace taviscor::core {

// One entity type a GLiNER model is asked about: the text given to the model
// and the group name reported for its spans.
struct GlinerLabelEntry {
  std::string prompt;
  std::string entity_group;

  friend bool operator==(const GlinerLabelEntry&, const GlinerLabelEntry&) = default;
};

// One model. The rule pipelines ("tool-policy", "heuristic-pi",
// "heuristic-pii", "heuristic-dlp") read only `name` and `decoder`.
struct ModelConfig {
  std::string name;                                 // key of the pipeline and of its result
  std::filesystem::path model_path;                 // ONNX model file (classic, GLiNER)
  std::filesystem::path tokenizer_path;             // "tokenizer.json" (classic, GLiNER)
  std::string decoder;                              // decoder kind; selects the pipeline
  std::optional<std::vector<std::string>> labels;   // classic; else config.json id2label
  std::optional<float> block_threshold;             // classifier; default 0.95
  std::optional<float> hold_threshold;              // accepted, unused
  std::optional<std::vector<float>> class_weights;  // accepted, unused
  std::optional<float> ner_threshold;               // NER default 0.9; GLiNER default built-in, else 0.3
  std::optional<std::vector<GlinerLabelEntry>> gliner_labels;  // GLiNER entity types
  std::optional<std::size_t> gliner_max_length;                // GLiNER word limit
  std::optional<std::size_t> gliner_max_width;                 // accepted, unused
};

}  // namespace taviscor::core
