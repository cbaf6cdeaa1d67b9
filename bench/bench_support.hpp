#pragma once

// What several benchmarks share: the generated models of realistic size,
// text in their vocabulary, the rule pipelines' configurations, text cut at
// a character boundary.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "taviscor/core/model_config.hpp"

namespace taviscor::bench {

// The models of BERT-base width (tools/test_models/make_test_models.py
// --bench, about 230 MB), generated on first use under the system's
// temporary folder and kept there for later runs.
inline std::filesystem::path bench_model_dir() {
  const auto dir = std::filesystem::temp_directory_path() / "taviscor_core_models_bench";
  if (!std::filesystem::exists(dir / "bert_base_ner" / "model.onnx") ||
      !std::filesystem::exists(dir / "bert_base_gliner" / "model.onnx")) {
    const auto script = std::filesystem::path(TAVISCOR_SOURCE_DIR) / "tools/test_models/make_test_models.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' --bench '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("bench model generation failed");
  }
  return dir;
}

// `count` words of the bench models' vocabulary, one token each.
inline std::string model_words(std::size_t count) {
  static const char* words[] = {"jane", "doe", "lives", "here", "in", "paris", "the", "word"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += words[i % 8];
  }
  return text;
}

// The four rule pipelines, configured as the engine ships them.
inline std::vector<core::ModelConfig> rule_pipeline_configs() {
  std::vector<core::ModelConfig> configs;
  for (const auto& [name, decoder] : {std::pair{"heuristic_pi", "heuristic-pi"},
                                      {"heuristic_pii", "heuristic-pii"},
                                      {"heuristic_dlp", "heuristic-dlp"},
                                      {"tool_policy", "tool-policy"}}) {
    core::ModelConfig config;
    config.name = name;
    config.decoder = decoder;
    configs.push_back(config);
  }
  return configs;
}

// Drops a UTF-8 sequence left incomplete at the end of `text` (text cut at a
// byte count), so that the engine gets valid input.
inline void drop_partial_character(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
}

}  // namespace taviscor::bench
