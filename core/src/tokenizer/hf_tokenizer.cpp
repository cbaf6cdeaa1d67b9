/*
 * Wraps Tokenizer for callers that want model inputs: encode gives ids, attention mask and offsets
 * for a whole text, encode_piece bare ids for a fragment. Both factories only load the Tokenizer
 * and pass its errors on.
 */
#include "taviscor/core/tokenizer/hf_tokenizer.hpp"

#include "taviscor/common/result.hpp"
#include "tokenizer/fresh_buffers.hpp"

namespace taviscor::core::tokenizer {

TokenizerResult<HfTokenizer> HfTokenizer::from_file(const std::filesystem::path& path, platform::Env& env) {
  TAVISCOR_ASSIGN_OR_RETURN(Tokenizer t, Tokenizer::from_file(path, env));
  return HfTokenizer(std::move(t));
}

TokenizerResult<HfTokenizer> HfTokenizer::from_json(std::string_view json, std::string_view origin) {
  TAVISCOR_ASSIGN_OR_RETURN(Tokenizer t, Tokenizer::from_json(json, origin));
  return HfTokenizer(std::move(t));
}

// pad_id_ is read from tokenizer_, not from the moved-from parameter, so tokenizer_ must stay
// declared before pad_id_. Without a "[PAD]" token the id is 0.
HfTokenizer::HfTokenizer(Tokenizer tokenizer)
    : tokenizer_(std::move(tokenizer)), pad_id_(tokenizer_.token_to_id("[PAD]").value_or(0)) {}

TokenizerResult<EncodedText> HfTokenizer::encode(std::string_view text, std::size_t max_length) const {
  EncodeOptions options;
  // A max_length of 0 does not mean an empty result: it leaves truncation and padding at the
  // defaults of EncodeOptions.
  if (max_length != 0) {
    options.truncation = std::optional<Truncation>{Truncation{.max_length = max_length}};
    Padding padding;  // longest in batch: one text is never padded
    padding.pad_id = pad_id_;
    options.padding = std::optional<Padding>{padding};
  }
  TAVISCOR_ASSIGN_OR_RETURN(Encoding enc, tokenizer_.encode(text, options));
  EncodedText out;
  // Reserving must come before assign, so that the huge page advice reaches the memory before it
  // is first written.
  reserve_fresh(out.input_ids, enc.ids.size());
  out.input_ids.assign(enc.ids.begin(), enc.ids.end());
  reserve_fresh(out.attention_mask, enc.attention_mask.size());
  out.attention_mask.assign(enc.attention_mask.begin(), enc.attention_mask.end());
  out.offsets = std::move(enc.offsets);
  return out;
}

TokenizerResult<std::vector<std::int64_t>> HfTokenizer::encode_piece(std::string_view piece) const {
  EncodeOptions options;
  options.add_special_tokens = false;
  // Set to empty explicitly, where encode with max_length 0 keeps the defaults.
  options.truncation = std::optional<Truncation>{};
  options.padding = std::optional<Padding>{};
  TAVISCOR_ASSIGN_OR_RETURN(Encoding enc, tokenizer_.encode(piece, options));
  return std::vector<std::int64_t>(enc.ids.begin(), enc.ids.end());
}

}  // namespace taviscor::core::tokenizer
