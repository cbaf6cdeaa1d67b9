#pragma once

// The models that turn one pre-tokenized piece into vocabulary tokens:
// WordPiece, Unigram (Viterbi, byte fallback), BPE and WordLevel.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/json_reader.hpp"
#include "tokenizer/pre_tokenized.hpp"

namespace taviscor::core::tokenizer {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the tokens of `piece` (offsets relative to it). Thread-safe.
  [[nodiscard]] virtual TokenizerResult<void> tokenize(std::string_view piece,
                                                       std::vector<Token>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
};

using ModelPtr = std::unique_ptr<const Model>;

[[nodiscard]] TokenizerResult<ModelPtr> parse_model(const Json& value, const JsonPath& at);

}  // namespace taviscor::core::tokenizer
