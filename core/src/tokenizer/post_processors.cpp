/*
 * Finishes an encoding after tokenization by trimming token offsets to the words and putting
 * special tokens around the text. parse_post_processor turns JSON into a processor, and both the
 * template and the BERT-style forms end up as a Template of special pieces and text slots.
 * Processing edits the Encoding's parallel vectors, which must keep the same length throughout. A
 * caller may leave placeholders for the leading specials, which are then overwritten instead of
 * shifting the text. Where offsets are trimmed, that comes before the specials are added.
 */
#include "tokenizer/post_processors.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "tokenizer/fresh_buffers.hpp"
#include "tokenizer/unicode.hpp"

#include <fmt/format.h>

namespace taviscor::core::tokenizer {

namespace {

// One template entry, which may stand for several tokens. ids and tokens have the same length:
// parse_pair makes one of each and parse_template rejects a mismatch.
struct SpecialPiece {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  std::uint32_t type_id = 0;
};

// A template: special pieces and one slot for the text.
struct Template {
  std::vector<std::variant<SpecialPiece, std::uint32_t /* text type id */>> items;
};

// Pushes one entry to every vector of the encoding for each id, which keeps them parallel. A
// special comes from no part of the text, so it gets the offsets (0, 0) and no word.
void append_special(Encoding& out, const SpecialPiece& s) {
  for (std::size_t k = 0; k < s.ids.size(); ++k) {
    out.ids.push_back(s.ids[k]);
    out.type_ids.push_back(s.type_id);
    out.tokens.push_back(s.tokens[k]);
    out.offsets.emplace_back(0, 0);
    out.special_tokens_mask.push_back(1);
    out.attention_mask.push_back(1);
    out.words.emplace_back(std::nullopt);
  }
}

std::size_t template_specials(const Template& t) {
  std::size_t n = 0;
  for (const auto& item : t.items) {
    // Counts ids rather than pieces, as a piece can hold more than one; text slots add nothing.
    if (const auto* s = std::get_if<SpecialPiece>(&item)) n += s->ids.size();
  }
  return n;
}

// The specials of `t` around the text's tokens, in place: the text's vectors
// shift once, and nothing of a long text is copied.
void apply_template_in_place(Encoding& enc, const Template& t, std::size_t text_slot) {
  // The leading specials are gathered first, so each vector is shifted once however many pieces
  // there are. Every item except text_slot must be a special piece, or std::get throws.
  Encoding before;
  for (std::size_t i = 0; i < text_slot; ++i) append_special(before, std::get<SpecialPiece>(t.items[i]));
  const std::uint32_t type_id = std::get<std::uint32_t>(t.items[text_slot]);
  // Runs while the encoding holds only the text; after the inserts it would overwrite the type ids
  // of the specials.
  std::fill(enc.type_ids.begin(), enc.type_ids.end(), type_id);
  auto prepend = [](auto& v, auto& front) {
    v.insert(v.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  };
  prepend(enc.ids, before.ids);
  prepend(enc.type_ids, before.type_ids);
  prepend(enc.tokens, before.tokens);
  prepend(enc.offsets, before.offsets);
  prepend(enc.special_tokens_mask, before.special_tokens_mask);
  prepend(enc.attention_mask, before.attention_mask);
  prepend(enc.words, before.words);
  for (std::size_t i = text_slot + 1; i < t.items.size(); ++i)
    append_special(enc, std::get<SpecialPiece>(t.items[i]));
}

// The number of special tokens before the text when the template has one
// place for it; 0 otherwise.
std::size_t template_leading(const Template& t) {
  std::size_t n = 0;
  std::size_t slots = 0;
  for (const auto& item : t.items) {
    if (const auto* s = std::get_if<SpecialPiece>(&item)) {
      // Counts only up to the first slot. [CLS], text, [SEP] gives 1; a template with two slots
      // gives 0 whatever stands in front.
      if (slots == 0) n += s->ids.size();
    } else {
      ++slots;
    }
  }
  return slots == 1 ? n : 0;
}

// The specials of `t` into the `room` placeholders the caller left in front
// of the text, and after it.
void apply_template_into_room(Encoding& enc, const Template& t) {
  // Next placeholder to fill. The placeholders in front must match the count from
  // template_leading, since every entry from at onwards is later treated as text.
  std::size_t at = 0;
  std::size_t i = 0;
  for (; i < t.items.size(); ++i) {
    const auto* s = std::get_if<SpecialPiece>(&t.items[i]);
    // Leaves i on the text slot, which the lines after the loop depend on.
    if (s == nullptr) break;
    for (std::size_t k = 0; k < s->ids.size(); ++k, ++at) {
      enc.ids[at] = s->ids[k];
      enc.type_ids[at] = s->type_id;
      enc.tokens[at] = s->tokens[k];
      enc.offsets[at] = {0, 0};
      enc.special_tokens_mask[at] = 1;
      enc.attention_mask[at] = 1;
      enc.words[at] = std::nullopt;
    }
  }
  // Sets the text's type id from the first entry after the placeholders, before the closing
  // specials are added with their own. With one placeholder, ids [_, 7, 8] become [101, 7, 8], the
  // fill covers entries 1 and 2, then the rest is appended.
  std::fill(enc.type_ids.begin() + static_cast<std::ptrdiff_t>(at), enc.type_ids.end(),
            std::get<std::uint32_t>(t.items[i]));
  for (++i; i < t.items.size(); ++i) append_special(enc, std::get<SpecialPiece>(t.items[i]));
}

void apply_template(Encoding& enc, const Template& t, std::size_t room) {
  // A room above 0 means placeholders are already in front; inserting the specials as well would
  // leave the placeholders in the result.
  if (room > 0) {
    apply_template_into_room(enc, t);
    return;
  }
  std::optional<std::size_t> text_slot;
  std::size_t slots = 0;
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    if (std::holds_alternative<std::uint32_t>(t.items[i])) {
      text_slot = i;
      ++slots;
    }
  }
  // With a single slot the text can stay in its own vectors.
  if (slots == 1) {
    apply_template_in_place(enc, t, *text_slot);
    return;
  }
  Encoding out;
  reserve_encoding(out, enc.ids.size() + template_specials(t));
  for (const auto& item : t.items) {
    if (const auto* s = std::get_if<SpecialPiece>(&item)) {
      append_special(out, *s);
      continue;
    }
    const std::uint32_t type_id = std::get<std::uint32_t>(item);
    // The text occurs once in every template of a single text, so its
    // tokens move.
    out.ids.insert(out.ids.end(), enc.ids.begin(), enc.ids.end());
    out.type_ids.insert(out.type_ids.end(), enc.ids.size(), type_id);
    out.tokens.insert(out.tokens.end(), std::make_move_iterator(enc.tokens.begin()),
                      std::make_move_iterator(enc.tokens.end()));
    out.offsets.insert(out.offsets.end(), enc.offsets.begin(), enc.offsets.end());
    out.special_tokens_mask.insert(out.special_tokens_mask.end(), enc.special_tokens_mask.begin(),
                                   enc.special_tokens_mask.end());
    out.attention_mask.insert(out.attention_mask.end(), enc.attention_mask.begin(), enc.attention_mask.end());
    out.words.insert(out.words.end(), enc.words.begin(), enc.words.end());
  }
  enc = std::move(out);
}

bool is_space_char(char32_t c) { return c == 0x120 || common::is_white_space(c); }

bool is_continuation(std::string_view text, std::size_t pos) {
  // False at the end of the text, so the loops that step over continuation bytes stop there
  // without reading past it.
  return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

// Byte-level tokens carry their leading or trailing space as "Ġ" (U+0120),
// added tokens as white space; the offsets are trimmed to the word. Trimming
// moves by whole characters of the text, so a token that is only the space
// added in front of the text ends up empty rather than inside a character.
void trim_offsets(Encoding& enc, std::string_view text, bool add_prefix_space, std::size_t from) {
  // Entries before from are placeholders still waiting for their specials, so they are passed
  // over.
  for (std::size_t i = from; i < enc.tokens.size(); ++i) {
    const std::string& tok = enc.tokens[i];
    // References into enc.offsets: the assignments below change the encoding itself.
    auto& [start, end] = enc.offsets[i];
    std::size_t leading = 0;
    // Counts characters, not bytes: "Ġ" is two bytes in the token but stands for a single space in
    // the text.
    for (std::size_t p = 0; p < tok.size();) {
      if (!is_space_char(next_char(tok, p))) break;
      ++leading;
    }
    // Counted independently: a token of spaces only is both.
    std::size_t trailing = 0;
    for (std::size_t p = tok.size(); p > 0;) {
      // Steps back to the lead byte of the last character before p, as UTF-8 can only be decoded
      // forwards.
      std::size_t s = p - 1;
      while (s > 0 && is_continuation(tok, s)) --s;
      std::size_t q = s;
      if (!is_space_char(next_char(tok, q))) break;
      ++trailing;
      p = s;
    }
    if (leading > 0) {
      // An added prefix space stands for no byte of the text.
      const bool first = i == from || start == 0;
      // With an added prefix space, "ĠHello" at (0, 5) keeps its start, as moving it would cut off
      // the H. In "Hello world", "Ġworld" at (5, 11) is trimmed to (6, 11).
      if (!(first && add_prefix_space && leading == 1)) {
        // Moves one whole character of the text per counted space; the bound on end keeps start
        // from passing it.
        for (std::size_t k = 0; k < leading && start < end; ++k) {
          do {
            ++start;
          } while (start < end && is_continuation(text, start));
        }
      }
    }
    if (trailing > 0) {
      // Works on a copy, so that end stays as it was if the text begins before all the counted
      // spaces are passed.
      std::size_t e = end;
      std::size_t k = 0;
      for (; k < trailing && e > 0; ++k) {
        do {
          --e;
        } while (e > 0 && is_continuation(text, e));
      }
      // The larger value keeps the range from turning negative. A lone "Ġ" at (5, 6) has start
      // moved to 6 and e to 5, and ends as the empty range (6, 6).
      if (k == trailing) end = std::max(e, start);
    }
  }
}

// Adds the specials of its template and leaves offsets alone. Without add_special_tokens the
// encoding is not touched at all, type ids included.
class TemplateProcessor final : public PostProcessor {
 public:
  Template single;
  std::size_t added_tokens() const override { return template_specials(single); }
  std::size_t leading_tokens() const override { return template_leading(single); }
  void process(Encoding& enc, std::string_view, bool add_special_tokens, std::size_t room) const override {
    if (add_special_tokens) apply_template(enc, single, room);
  }
};

// Trims offsets, then applies its template. Trimming depends on its own flag alone, so it also
// happens when no specials are wanted.
class RobertaProcessor final : public PostProcessor {
 public:
  Template single;
  bool trim = true;
  bool add_prefix_space = true;
  std::size_t added_tokens() const override { return template_specials(single); }
  std::size_t leading_tokens() const override { return template_leading(single); }
  void process(Encoding& enc, std::string_view text, bool add_special_tokens,
               std::size_t room) const override {
    // Has to come before the template: here entry room is the first text token, which trim_offsets
    // treats differently, whereas afterwards a special could stand in that place.
    if (trim) trim_offsets(enc, text, add_prefix_space, room);
    if (add_special_tokens) apply_template(enc, single, room);
  }
};

// Runs its processors in list order on the same encoding, so a later template takes the specials
// of an earlier one as part of its text.
class SequenceProcessor final : public PostProcessor {
 public:
  std::vector<PostProcessorPtr> items;
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    // Every step adds its own specials, so the counts are summed.
    for (const auto& p : items) n += p->added_tokens();
    return n;
  }
  // Takes no room: its steps see the encoding one after the other.
  void process(Encoding& enc, std::string_view text, bool add_special_tokens, std::size_t) const override {
    for (const auto& p : items) p->process(enc, text, add_special_tokens, 0);
  }
};

// ["[CLS]", 101] of the BERT and RoBERTa forms.
TokenizerResult<SpecialPiece> parse_pair(const Json& obj, std::string_view key, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const Json* v, require(obj, key, at));
  const JsonPath p = at.at(key);
  // The order of these tests lets the elements be indexed only once the value is known to be an
  // array of two.
  if (!v->is_array() || v->size() != 2 || !(*v)[0].is_string()) {
    return std::unexpected(p.invalid("expected [token, id]"));
  }
  TAVISCOR_ASSIGN_OR_RETURN(const std::uint32_t id, as_id((*v)[1], p.at(1)));
  // These forms carry no type id, so the piece gets 0.
  return SpecialPiece{{id}, {(*v)[0].get<std::string>()}, 0};
}

TokenizerResult<Template> parse_template(const Json& obj, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const Json* single, require(obj, "single", at));
  const JsonPath sat = at.at("single");
  TAVISCOR_RETURN_IF_ERROR(require_array(*single, sat));
  // May be absent; that becomes an error only when an item of the template names a special token.
  const Json* specials = optional_member(obj, "special_tokens");
  Template t;
  bool has_text = false;
  for (std::size_t i = 0; i < single->size(); ++i) {
    const Json& item = (*single)[i];
    const JsonPath iat = sat.at(i);
    if (const Json* s = optional_member(item, "SpecialToken")) {
      TAVISCOR_ASSIGN_OR_RETURN(const std::string name, get_string(*s, "id", iat.at("SpecialToken")));
      // The upper limit is the largest 32-bit value, so the narrowing cast below loses nothing.
      TAVISCOR_ASSIGN_OR_RETURN(const std::uint64_t type_id,
                                get_uint_or(*s, "type_id", iat.at("SpecialToken"), 0, 0xFFFFFFFFu));
      const Json* def = specials != nullptr ? optional_member(*specials, name) : nullptr;
      // Covers both a missing special_tokens object and a name it does not define.
      if (def == nullptr) {
        return std::unexpected(
            at.at("special_tokens").invalid(fmt::format("\"{}\" is used but not defined", name)));
      }
      const JsonPath dat = at.at("special_tokens").at(name);
      TAVISCOR_ASSIGN_OR_RETURN(const Json* ids, require(*def, "ids", dat));
      TAVISCOR_ASSIGN_OR_RETURN(const Json* tokens, require(*def, "tokens", dat));
      TAVISCOR_RETURN_IF_ERROR(require_array(*ids, dat.at("ids")));
      TAVISCOR_RETURN_IF_ERROR(require_array(*tokens, dat.at("tokens")));
      // append_special and apply_template_into_room index tokens by the position in ids, so the
      // lengths have to agree.
      if (ids->size() != tokens->size())
        return std::unexpected(dat.invalid("ids and tokens differ in length"));
      SpecialPiece piece;
      piece.type_id = static_cast<std::uint32_t>(type_id);
      for (std::size_t k = 0; k < ids->size(); ++k) {
        TAVISCOR_ASSIGN_OR_RETURN(const std::uint32_t id, as_id((*ids)[k], dat.at("ids").at(k)));
        TAVISCOR_ASSIGN_OR_RETURN(std::string tok, as_string((*tokens)[k], dat.at("tokens").at(k)));
        piece.ids.push_back(id);
        piece.tokens.push_back(std::move(tok));
      }
      t.items.emplace_back(std::move(piece));
    } else if (const Json* q = optional_member(item, "Sequence")) {
      TAVISCOR_ASSIGN_OR_RETURN(const std::uint64_t type_id,
                                get_uint_or(*q, "type_id", iat.at("Sequence"), 0, 0xFFFFFFFFu));
      // The slot keeps only the type id its text will get; no other member of the item is read.
      t.items.emplace_back(static_cast<std::uint32_t>(type_id));
      has_text = true;
    } else {
      return std::unexpected(iat.invalid("expected {\"SpecialToken\": ...} or {\"Sequence\": ...}"));
    }
  }
  // apply_template_into_room expects to stop at a slot; without one it would read past the last
  // item.
  if (!has_text) return std::unexpected(sat.invalid("the template has no place for the text"));
  return t;
}

}  // namespace

// Takes a count of tokens, specials included, and applies it to all the vectors, since they grow
// together.
void reserve_encoding(Encoding& enc, std::size_t n) {
  reserve_fresh(enc.ids, n);
  reserve_fresh(enc.type_ids, n);
  reserve_fresh(enc.tokens, n);
  reserve_fresh(enc.offsets, n);
  reserve_fresh(enc.special_tokens_mask, n);
  reserve_fresh(enc.attention_mask, n);
  reserve_fresh(enc.words, n);
}

// Builds the processor named by the type of value; as with normalizers, errors carry the path of
// the JSON part at fault.
TokenizerResult<PostProcessorPtr> parse_post_processor(const Json& value, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const std::string type, component_type(value, at));
  if (type == "TemplateProcessing") {
    auto p = std::make_unique<TemplateProcessor>();
    TAVISCOR_ASSIGN_OR_RETURN(p->single, parse_template(value, at));
    return p;
  }
  // Both types build the same template of cls, text and sep. They differ in the class that runs
  // it: only the RoBERTa form reads the trimming options and adjusts offsets.
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    TAVISCOR_ASSIGN_OR_RETURN(SpecialPiece cls, parse_pair(value, "cls", at));
    TAVISCOR_ASSIGN_OR_RETURN(SpecialPiece sep, parse_pair(value, "sep", at));
    Template t;
    t.items.emplace_back(std::move(cls));
    // The explicit unsigned type selects the text slot alternative of the variant; the value 0 is
    // the text's type id.
    t.items.emplace_back(std::uint32_t{0});
    t.items.emplace_back(std::move(sep));
    if (type == "BertProcessing") {
      auto p = std::make_unique<TemplateProcessor>();
      p->single = std::move(t);
      return p;
    }
    auto p = std::make_unique<RobertaProcessor>();
    p->single = std::move(t);
    TAVISCOR_ASSIGN_OR_RETURN(p->trim, get_bool_or(value, "trim_offsets", at, true));
    TAVISCOR_ASSIGN_OR_RETURN(p->add_prefix_space, get_bool_or(value, "add_prefix_space", at, true));
    return p;
  }
  if (type == "ByteLevel") {
    auto p = std::make_unique<RobertaProcessor>();
    // A template of the text alone: it adds no tokens and needs no placeholders, so trimming is
    // the main effect. With add_special_tokens set, applying it still resets the type ids to 0.
    p->single.items.emplace_back(std::uint32_t{0});
    TAVISCOR_ASSIGN_OR_RETURN(p->trim, get_bool_or(value, "trim_offsets", at, true));
    TAVISCOR_ASSIGN_OR_RETURN(p->add_prefix_space, get_bool_or(value, "add_prefix_space", at, true));
    return p;
  }
  if (type == "Sequence") {
    auto seq = std::make_unique<SequenceProcessor>();
    // The function passes itself as the element parser, so sequences can hold further sequences.
    TAVISCOR_ASSIGN_OR_RETURN(seq->items, parse_list(value, "processors", at, parse_post_processor));
    return seq;
  }
  return std::unexpected(at.at("type").unsupported(fmt::format("unknown post-processor \"{}\"", type)));
}

}  // namespace taviscor::core::tokenizer
