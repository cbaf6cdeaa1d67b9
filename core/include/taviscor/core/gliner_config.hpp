#pragma once

// The built-in GLiNER configuration: the personal-data entity descriptions a
// "gliner" model is asked about, their group names, the word limit and the
// score threshold. A model configuration that leaves a value out falls back
// on GLINER_DEFAULTS() for that value alone.

#include <cstddef>
#include <optional>
#include <vector>

#include "taviscor/core/model_config.hpp"

namespace taviscor::core {

struct GlinerConfig {
  std::optional<std::size_t> max_length;  // word limit; 384
  std::vector<GlinerLabelEntry> labels;   // the 23 built-in entity types
  std::optional<float> threshold;         // 0.4
  bool token_level = true;                // the token-level model form
};

// A new copy of the built-in configuration. Pure; never fails.
[[nodiscard]] GlinerConfig default_gliner_config();

// The process-wide built-in configuration, built by the first caller (others
// wait) and the same value for the rest of the process.
[[nodiscard]] const GlinerConfig& GLINER_DEFAULTS();

}  // namespace taviscor::core
