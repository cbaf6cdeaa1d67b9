#pragma once

// A tokenised text as the model runners and decoders read it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace taviscor::core {

// What the ONNX runner feeds to a model and the decoders map back to text.
// One entry per token in each vector.
struct EncodedText {
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> attention_mask;
  // Byte range of each token in the text, end exclusive; (0, 0) for special tokens.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
};

}  // namespace taviscor::core
