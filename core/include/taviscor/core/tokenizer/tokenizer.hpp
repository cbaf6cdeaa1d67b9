#pragma once

// Reader of the "tokenizer.json" description of transformer tokenizers
// (normalizer, pre-tokenizer, model, post-processor, added tokens) and the
// encoder of one text into ids with byte offsets into that text.
//
//   auto tok = Tokenizer::from_file("model/tokenizer.json");
//   if (!tok) log(tok.error().message());
//   auto enc = tok->encode(text, {.truncation = Truncation{.max_length = 256}});
//
// A Tokenizer is immutable once loaded and safe for concurrent use; copies
// share the loaded description. Truncation and padding are per call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/platform/env.hpp"

namespace taviscor::core::tokenizer {

enum class TokenizerErrorKind {
  io,           // the file could not be read
  json,         // not JSON, or nested too deep
  invalid,      // a field is missing, of the wrong type or out of range
  unsupported,  // a component type this reader does not know
  encode,       // encoding failed (invalid UTF-8 input, limit too small, regex failure)
};

struct TokenizerError {
  TokenizerErrorKind kind = TokenizerErrorKind::invalid;
  std::string file;    // the description's path, or "<memory>"
  std::string field;   // JSON path of the offending field, e.g. "model.vocab"; empty if none
  std::string detail;  // what is wrong
  // "tokenizer <file>: <field>: <detail>".
  std::string message() const;
};

template <typename T>
using TokenizerResult = std::expected<T, TokenizerError>;

enum class TruncationStrategy { longest_first, only_first, only_second };
enum class Direction { right, left };

struct Truncation {
  std::size_t max_length = 512;  // counts the special tokens the post-processor adds
  std::size_t stride = 0;        // overflow windows are not produced; kept for the format
  TruncationStrategy strategy = TruncationStrategy::longest_first;
  Direction direction = Direction::right;  // right: the end of the text is cut
};

struct Padding {
  std::optional<std::size_t> fixed_length;  // nullopt: longest in batch (a single text is never padded)
  Direction direction = Direction::right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

struct EncodeOptions {
  bool add_special_tokens = true;
  // Each: nullopt keeps what the description defines; a value replaces it,
  // an empty inner value turning the rule off:
  //   .truncation = std::optional<Truncation>{Truncation{.max_length = 256}}
  //   .padding = std::optional<Padding>{}  // never pad
  std::optional<std::optional<Truncation>> truncation;
  std::optional<std::optional<Padding>> padding;
};

// One encoded text: one entry per token in every vector, in token order.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::string> tokens;  // token texts; an unknown token keeps the text it stands for
  // Byte range [first, second) of each token in the UTF-8 input; (0, 0) for
  // special tokens that stand for no text and for padding.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  // 1 for the tokens the post-processor adds and for padding; added tokens
  // found in the text count as text (0).
  std::vector<std::uint32_t> special_tokens_mask;
  std::vector<std::uint32_t> attention_mask;        // 1 for real tokens, 0 for padding
  std::vector<std::optional<std::uint32_t>> words;  // pre-tokenized word index; nullopt for specials
};

struct TokenizerImpl;

class Tokenizer {
 public:
  // Reads (through `env`) and parses a description file. Fails with io,
  // json, invalid or unsupported.
  [[nodiscard]] static TokenizerResult<Tokenizer> from_file(const std::filesystem::path& path,
                                                            platform::Env& env = platform::default_env());
  // Parses a description held in memory; `origin` names it in errors.
  [[nodiscard]] static TokenizerResult<Tokenizer> from_json(std::string_view json,
                                                            std::string_view origin = "<memory>");

  // Encodes one text. Fails with `encode` on invalid UTF-8, a truncation limit
  // below the number of special tokens, or a split pattern failure.
  [[nodiscard]] TokenizerResult<Encoding> encode(std::string_view text,
                                                 const EncodeOptions& options = {}) const;

  // Encodes as `encode` does, with the texts between added tokens cut into
  // segments of about `segment_bytes` (0: never) where the description
  // allows it; the result must not depend on it.
  [[nodiscard]] TokenizerResult<Encoding> TEST_encode_in_segments(std::string_view text,
                                                                  std::size_t segment_bytes,
                                                                  const EncodeOptions& options = {}) const;
  // Whether the description allows segments at all.
  bool TEST_segmentable() const;

  // Id of an added token or vocabulary entry.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // How many special tokens the post-processor adds around a single text.
  std::size_t num_special_tokens_to_add() const;
  // Truncation and padding the description itself defines.
  const std::optional<Truncation>& truncation() const;
  const std::optional<Padding>& padding() const;

 private:
  explicit Tokenizer(std::shared_ptr<const TokenizerImpl> impl) : impl_(std::move(impl)) {}
  // Long texts are encoded in segments of about `segment_bytes` (0: whole)
  // cut where no step before the model looks across; see tokenizer.cpp.
  [[nodiscard]] TokenizerResult<Encoding> encode_in_segments(std::string_view text,
                                                             const EncodeOptions& options,
                                                             std::size_t segment_bytes) const;
  std::shared_ptr<const TokenizerImpl> impl_;
};

}  // namespace taviscor::core::tokenizer
