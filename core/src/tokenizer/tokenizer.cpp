#include "taviscor/core/tokenizer/tokenizer.hpp"

#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "taviscor/common/result.hpp"
#include "tokenizer/added_vocabulary.hpp"
#include "tokenizer/json_reader.hpp"
#include "tokenizer/models.hpp"
#include "tokenizer/normalizers.hpp"
#include "tokenizer/post_processors.hpp"
#include "tokenizer/pre_tokenizers.hpp"

namespace taviscor::core::tokenizer {

std::string TokenizerError::message() const {
  if (field.empty()) return fmt::format("tokenizer {}: {}", file, detail);
  return fmt::format("tokenizer {}: {}: {}", file, field, detail);
}

struct TokenizerImpl {
  std::string file;
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  ModelPtr model;
  PostProcessorPtr post_processor;
  AddedVocabulary added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  // Whether long texts may be encoded in segments cut at word spaces: every
  // step before the model keeps such a cut (see `segment_end`).
  bool segmentable = false;
};

namespace {

// Texts are addressed with 32-bit offsets in alignments.
constexpr std::size_t kMaxTextBytes = 0xFFFFFFF0u;
// A description cannot make one text pad to more tokens than this: models
// take far fewer positions, and a hostile length would exhaust memory.
constexpr std::size_t kMaxPaddedLength = 1u << 20;
// Nor add more than this many bytes of padding token texts to one encoding.
constexpr std::size_t kMaxPaddingTextBytes = 64u << 20;

TokenizerResult<Direction> parse_direction(const Json& obj, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const std::string d, get_string_or(obj, "direction", at, "Right"));
  if (d == "Right") return Direction::right;
  if (d == "Left") return Direction::left;
  return std::unexpected(at.at("direction").invalid(fmt::format("unknown direction \"{}\"", d)));
}

TokenizerResult<std::optional<Truncation>> parse_truncation(const Json& root, const JsonPath& root_at) {
  const Json* t = optional_member(root, "truncation");
  if (t == nullptr) return std::optional<Truncation>{};
  const JsonPath at = root_at.at("truncation");
  TAVISCOR_RETURN_IF_ERROR(require_object(*t, at));
  Truncation out;
  TAVISCOR_ASSIGN_OR_RETURN(out.max_length, get_uint_or(*t, "max_length", at, 512, kMaxTextBytes));
  TAVISCOR_ASSIGN_OR_RETURN(out.stride, get_uint_or(*t, "stride", at, 0, kMaxTextBytes));
  TAVISCOR_ASSIGN_OR_RETURN(out.direction, parse_direction(*t, at));
  TAVISCOR_ASSIGN_OR_RETURN(const std::string s, get_string_or(*t, "strategy", at, "LongestFirst"));
  if (s == "LongestFirst") {
    out.strategy = TruncationStrategy::longest_first;
  } else if (s == "OnlyFirst") {
    out.strategy = TruncationStrategy::only_first;
  } else if (s == "OnlySecond") {
    out.strategy = TruncationStrategy::only_second;
  } else {
    return std::unexpected(at.at("strategy").invalid(fmt::format("unknown strategy \"{}\"", s)));
  }
  return std::optional<Truncation>{out};
}

TokenizerResult<std::optional<Padding>> parse_padding(const Json& root, const JsonPath& root_at) {
  const Json* p = optional_member(root, "padding");
  if (p == nullptr) return std::optional<Padding>{};
  const JsonPath at = root_at.at("padding");
  TAVISCOR_RETURN_IF_ERROR(require_object(*p, at));
  Padding out;
  if (const Json* s = optional_member(*p, "strategy")) {
    if (s->is_string() && s->get<std::string>() == "BatchLongest") {
      out.fixed_length.reset();
    } else if (const Json* f = optional_member(*s, "Fixed")) {
      if (!f->is_number_unsigned() || f->get<std::uint64_t>() > kMaxPaddedLength) {
        return std::unexpected(at.at("strategy")
                                   .at("Fixed")
                                   .invalid(fmt::format("expected a length up to {}", kMaxPaddedLength)));
      }
      out.fixed_length = f->get<std::uint64_t>();
    } else {
      return std::unexpected(at.at("strategy").invalid("expected \"BatchLongest\" or {\"Fixed\": n}"));
    }
  }
  TAVISCOR_ASSIGN_OR_RETURN(out.direction, parse_direction(*p, at));
  if (const Json* m = optional_member(*p, "pad_to_multiple_of")) {
    if (!m->is_number_unsigned() || m->get<std::uint64_t>() == 0 || m->get<std::uint64_t>() > 1u << 20) {
      return std::unexpected(at.at("pad_to_multiple_of").invalid("expected a positive integer"));
    }
    out.pad_to_multiple_of = m->get<std::uint64_t>();
  }
  TAVISCOR_ASSIGN_OR_RETURN(const std::uint64_t pad_id, get_uint_or(*p, "pad_id", at, 0, 0xFFFFFFFFu));
  TAVISCOR_ASSIGN_OR_RETURN(const std::uint64_t pad_type, get_uint_or(*p, "pad_type_id", at, 0, 0xFFFFFFFFu));
  out.pad_id = static_cast<std::uint32_t>(pad_id);
  out.pad_type_id = static_cast<std::uint32_t>(pad_type);
  TAVISCOR_ASSIGN_OR_RETURN(out.pad_token, get_string_or(*p, "pad_token", at, "[PAD]"));
  // The most padding one text can get: up to the fixed length, or one short
  // of the multiple.
  const std::size_t most_pads =
      std::max<std::size_t>(out.fixed_length.value_or(0), out.pad_to_multiple_of.value_or(1) - 1);
  if (most_pads > 0 && out.pad_token.size() > kMaxPaddingTextBytes / most_pads) {
    return std::unexpected(at.at("pad_token")
                               .invalid(fmt::format("padding of {} tokens of {} bytes would pass {} bytes",
                                                    most_pads, out.pad_token.size(), kMaxPaddingTextBytes)));
  }
  return std::optional<Padding>{out};
}

TokenizerError encode_error(const std::string& file, std::string detail) {
  return {TokenizerErrorKind::encode, file, "", std::move(detail)};
}

// Keeps `keep` of the tokens after the first `room` entries.
void truncate(Encoding& e, std::size_t keep, Direction direction, std::size_t room) {
  if (e.ids.size() - room <= keep) return;
  auto cut = [&](auto& v) {
    if (direction == Direction::right) {
      v.resize(room + keep);
    } else {
      const auto first = v.begin() + static_cast<std::ptrdiff_t>(room);
      v.erase(first, first + static_cast<std::ptrdiff_t>(v.size() - room - keep));
    }
  };
  cut(e.ids);
  cut(e.type_ids);
  cut(e.tokens);
  cut(e.offsets);
  cut(e.special_tokens_mask);
  cut(e.attention_mask);
  cut(e.words);
}

void pad(Encoding& e, const Padding& p) {
  std::size_t target = p.fixed_length.value_or(e.ids.size());
  if (p.pad_to_multiple_of && target % *p.pad_to_multiple_of != 0) {
    target += *p.pad_to_multiple_of - target % *p.pad_to_multiple_of;
  }
  if (target <= e.ids.size()) return;
  const std::size_t n = target - e.ids.size();
  const bool right = p.direction == Direction::right;
  auto grow = [&](auto& v, const typename std::decay_t<decltype(v)>::value_type& value) {
    v.insert(right ? v.end() : v.begin(), n, value);
  };
  grow(e.ids, p.pad_id);
  grow(e.type_ids, p.pad_type_id);
  grow(e.tokens, p.pad_token);
  grow(e.offsets, {0, 0});
  grow(e.special_tokens_mask, 1u);
  grow(e.attention_mask, 0u);
  const std::optional<std::uint32_t> no_word;
  grow(e.words, no_word);
}

}  // namespace

TokenizerResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path, platform::Env& env) {
  const std::string name = path.string();
  auto text = env.read_file(path);
  if (!text) {
    const auto& error = text.error();
    const std::string detail = error.code != 0 ? std::generic_category().message(error.code) : error.detail;
    return std::unexpected(TokenizerError{TokenizerErrorKind::io, name, "", detail});
  }
  if (text->size() > (1ull << 30)) {
    return std::unexpected(TokenizerError{TokenizerErrorKind::io, name, "", "file larger than 1 GiB"});
  }
  return from_json(*text, name);
}

TokenizerResult<Tokenizer> Tokenizer::from_json(std::string_view json, std::string_view origin) {
  auto impl = std::make_shared<TokenizerImpl>();
  impl->file = std::string(origin);
  TAVISCOR_ASSIGN_OR_RETURN(const Json root, parse_json(json, impl->file));
  const JsonPath at{&impl->file, ""};
  if (!root.is_object()) return std::unexpected(at.invalid("the description is not a JSON object"));
  if (const Json* n = optional_member(root, "normalizer")) {
    TAVISCOR_ASSIGN_OR_RETURN(impl->normalizer, parse_normalizer(*n, at.at("normalizer")));
  }
  if (const Json* p = optional_member(root, "pre_tokenizer")) {
    TAVISCOR_ASSIGN_OR_RETURN(impl->pre_tokenizer, parse_pre_tokenizer(*p, at.at("pre_tokenizer")));
  }
  TAVISCOR_ASSIGN_OR_RETURN(const Json* m, require(root, "model", at));
  TAVISCOR_ASSIGN_OR_RETURN(impl->model, parse_model(*m, at.at("model")));
  if (const Json* p = optional_member(root, "post_processor")) {
    TAVISCOR_ASSIGN_OR_RETURN(impl->post_processor, parse_post_processor(*p, at.at("post_processor")));
  }
  TAVISCOR_ASSIGN_OR_RETURN(
      impl->added, AddedVocabulary::parse(optional_member(root, "added_tokens"), at.at("added_tokens"),
                                          impl->normalizer.get()));
  TAVISCOR_ASSIGN_OR_RETURN(impl->truncation, parse_truncation(root, at));
  TAVISCOR_ASSIGN_OR_RETURN(impl->padding, parse_padding(root, at));
  impl->segmentable = (!impl->normalizer || impl->normalizer->local_at_word_spaces()) &&
                      impl->pre_tokenizer && impl->pre_tokenizer->cuts_at_word_spaces() &&
                      impl->added.normalized_tokens_stay_within_words();
  return Tokenizer(std::move(impl));
}

namespace {

// Texts between added tokens are encoded in segments of about this many
// bytes, so that every intermediate stage stays small and in cache whatever
// the text's length.
constexpr std::size_t kSegmentBytes = 2u << 10;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the segment that starts at `begin` of `text`, at most `end`: the
// first word space at or after `begin + segment`, a space between a
// printable ASCII character and an ASCII letter, where the segment is cut
// before the space; `end` when there is none.
std::size_t segment_end(std::string_view text, std::size_t begin, std::size_t end, std::size_t segment) {
  if (end - begin <= segment + segment / 2) return end;
  for (std::size_t p = begin + segment; p + 1 < end; ++p) {
    if (text[p] == ' ' && text[p - 1] > ' ' && text[p - 1] <= '~' && is_ascii_letter(text[p + 1])) return p;
  }
  return end;
}

// Appends the tokens of split `s` to `enc` as word `word`.
void append_tokens(const Split& s, std::vector<Token>& tokens, std::size_t word, Encoding& enc) {
  for (Token& tok : tokens) {
    if (tok.end <= tok.start || tok.end > s.normalized.size()) continue;
    const Span span = s.normalized.original(tok.start, tok.end);
    enc.ids.push_back(tok.id);
    enc.type_ids.push_back(0);
    enc.tokens.push_back(std::move(tok.value));
    enc.offsets.emplace_back(span.start, span.end);
    enc.special_tokens_mask.push_back(0);
    enc.attention_mask.push_back(1);
    enc.words.emplace_back(static_cast<std::uint32_t>(word));
  }
}

// Bytes [begin, end) of `text`, which hold no token matched in the original
// text: normalized, split around the normalized added tokens, pre-tokenized
// and run through the model. Appends the tokens to `enc`; `words` counts the
// splits so far.
TokenizerResult<void> encode_range(const TokenizerImpl& t, std::string_view text, std::size_t begin,
                                   std::size_t end, std::size_t& words, Encoding& enc) {
  NormalizedString normalized = NormalizedString::from_original(text.substr(begin, end - begin), begin);
  if (t.normalizer) {
    auto n = t.normalizer->normalize(std::move(normalized));
    if (!n) return std::unexpected(encode_error(t.file, n.error().detail));
    normalized = std::move(*n);
  }
  PreTokenized splits;
  t.added.extract(std::move(normalized), true, splits);
  if (t.pre_tokenizer) {
    auto r = t.pre_tokenizer->pre_tokenize(splits);
    if (!r) return std::unexpected(encode_error(t.file, r.error().detail));
  }
  // The model's tokens of one split at a time, in one reused vector.
  std::vector<Token> tokens;
  for (std::size_t w = 0; w < splits.size(); ++w) {
    Split& s = splits[w];
    if (s.normalized.empty()) continue;
    if (s.tokens) {
      append_tokens(s, *s.tokens, words + w, enc);
      continue;
    }
    tokens.clear();
    auto r = t.model->tokenize(s.normalized.text(), tokens);
    if (!r) return std::unexpected(encode_error(t.file, r.error().detail));
    append_tokens(s, tokens, words + w, enc);
  }
  words += splits.size();
  return {};
}

}  // namespace

TokenizerResult<Encoding> Tokenizer::encode(std::string_view text, const EncodeOptions& options) const {
  return encode_in_segments(text, options, impl_->segmentable ? kSegmentBytes : 0);
}

TokenizerResult<Encoding> Tokenizer::TEST_encode_in_segments(std::string_view text, std::size_t segment_bytes,
                                                             const EncodeOptions& options) const {
  return encode_in_segments(text, options, impl_->segmentable ? segment_bytes : 0);
}

bool Tokenizer::TEST_segmentable() const { return impl_->segmentable; }

TokenizerResult<Encoding> Tokenizer::encode_in_segments(std::string_view text, const EncodeOptions& options,
                                                        std::size_t segment_bytes) const {
  const TokenizerImpl& t = *impl_;
  if (text.size() > kMaxTextBytes) return std::unexpected(encode_error(t.file, "text larger than 4 GiB"));
  if (!common::is_valid_utf8(text)) return std::unexpected(encode_error(t.file, "text is not valid UTF-8"));

  // Added tokens of the original text first; each text between them is then
  // normalized, searched for the added tokens of the normalized text,
  // pre-tokenized and tokenized, in segments where the steps allow it. The
  // post-processor sees the whole.
  std::vector<AddedMatch> raw;
  t.added.find_raw(text, raw);
  Encoding enc;
  // Room for more tokens than texts usually make (a quarter to two thirds of
  // their bytes), so that the vectors of a long text are not moved while
  // they grow; capacity that is not used is never touched.
  reserve_encoding(enc, text.size() / 4 * 3 + 8);
  // Placeholders for the special tokens the post-processor puts in front,
  // so that it does not move the text's tokens to make room.
  const std::size_t room =
      options.add_special_tokens && t.post_processor ? t.post_processor->leading_tokens() : 0;
  for (std::size_t i = 0; i < room; ++i) {
    enc.ids.push_back(0);
    enc.type_ids.push_back(0);
    enc.tokens.emplace_back();
    enc.offsets.emplace_back(0, 0);
    enc.special_tokens_mask.push_back(1);
    enc.attention_mask.push_back(1);
    enc.words.emplace_back(std::nullopt);
  }
  std::size_t words = 0;
  auto encode_gap = [&](std::size_t begin, std::size_t end) -> TokenizerResult<void> {
    while (begin < end) {
      const std::size_t cut = segment_bytes > 0 ? segment_end(text, begin, end, segment_bytes) : end;
      TAVISCOR_RETURN_IF_ERROR(encode_range(t, text, begin, cut, words, enc));
      begin = cut;
    }
    return {};
  };
  std::size_t pos = 0;
  for (const AddedMatch& m : raw) {
    TAVISCOR_RETURN_IF_ERROR(encode_gap(pos, m.start));
    enc.ids.push_back(m.id);
    enc.type_ids.push_back(0);
    enc.tokens.emplace_back(text.substr(m.start, m.end - m.start));
    enc.offsets.emplace_back(m.start, m.end);
    enc.special_tokens_mask.push_back(0);
    enc.attention_mask.push_back(1);
    enc.words.emplace_back(static_cast<std::uint32_t>(words++));
    pos = m.end;
  }
  TAVISCOR_RETURN_IF_ERROR(encode_gap(pos, text.size()));

  const std::optional<Truncation>& truncation = options.truncation ? *options.truncation : t.truncation;
  const std::size_t added =
      options.add_special_tokens && t.post_processor ? t.post_processor->added_tokens() : 0;
  if (truncation) {
    if (truncation->max_length < added) {
      return std::unexpected(encode_error(
          t.file,
          fmt::format("maximum length {} is below the {} special tokens", truncation->max_length, added)));
    }
    truncate(enc, truncation->max_length - added, truncation->direction, room);
  }
  if (t.post_processor) t.post_processor->process(enc, text, options.add_special_tokens, room);
  const std::optional<Padding>& padding = options.padding ? *options.padding : t.padding;
  if (padding) pad(enc, *padding);
  return enc;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.id(token)) return id;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto t = impl_->added.token(id)) return t;
  return impl_->model->id_to_token(id);
}

std::size_t Tokenizer::num_special_tokens_to_add() const {
  return impl_->post_processor ? impl_->post_processor->added_tokens() : 0;
}

const std::optional<Truncation>& Tokenizer::truncation() const { return impl_->truncation; }
const std::optional<Padding>& Tokenizer::padding() const { return impl_->padding; }

}  // namespace taviscor::core::tokenizer
