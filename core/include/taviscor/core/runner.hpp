#pragma once

// The interface of a model executor and its output.

#include <cstddef>
#include <expected>
#include <vector>

#include "taviscor/core/error.hpp"

namespace taviscor::core {

// A tokenised text (ids, attention mask, byte offsets); defined by the
// tokenizer module.
struct EncodedText;

// A model's output tensor: dimensions and row-major 32-bit float elements.
struct Logits {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

// Runs one model on a tokenised text. Implementations are shared between
// pipelines and threads and must allow concurrent calls.
class ModelRunner {
 public:
  virtual ~ModelRunner() = default;
  [[nodiscard]] virtual std::expected<Logits, Error> run(const EncodedText& encoded) const = 0;
};

}  // namespace taviscor::core
