/*
 * Finds literal tokens inside a text and cuts the text around them. parse files each token under
 * one of two byte tries, for original or normalized text, whose values are indexes into tokens_.
 * scan walks one trie and reports matches from left to right, none overlapping; extract turns them
 * into splits and find_raw lists them. The id and token lookups bypass the tries and search
 * tokens_ directly.
 */
#include "tokenizer/added_vocabulary.hpp"

#include <set>

namespace taviscor::core::tokenizer {

// A null `list` gives a vocabulary without tokens, not an error. The first bad entry fails the
// whole list.
TokenizerResult<AddedVocabulary> AddedVocabulary::parse(const Json* list, const JsonPath& at,
                                                        const Normalizer* normalizer) {
  AddedVocabulary v;
  if (list == nullptr) return v;
  TAVISCOR_RETURN_IF_ERROR(require_array(*list, at));
  std::vector<std::pair<std::string, std::uint32_t>> raw;
  std::vector<std::pair<std::string, std::uint32_t>> norm;
  std::set<std::string> seen_raw;
  std::set<std::string> seen_norm;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& e = (*list)[i];
    const JsonPath eat = at.at(i);
    TAVISCOR_RETURN_IF_ERROR(require_object(e, eat));
    AddedToken t;
    TAVISCOR_ASSIGN_OR_RETURN(const Json* idj, require(e, "id", eat));
    TAVISCOR_ASSIGN_OR_RETURN(t.id, as_id(*idj, eat.at("id")));
    TAVISCOR_ASSIGN_OR_RETURN(t.content, get_string(e, "content", eat));
    if (t.content.empty()) return std::unexpected(eat.at("content").invalid("empty token"));
    TAVISCOR_ASSIGN_OR_RETURN(t.single_word, get_bool_or(e, "single_word", eat, false));
    TAVISCOR_ASSIGN_OR_RETURN(t.lstrip, get_bool_or(e, "lstrip", eat, false));
    TAVISCOR_ASSIGN_OR_RETURN(t.rstrip, get_bool_or(e, "rstrip", eat, false));
    TAVISCOR_ASSIGN_OR_RETURN(t.special, get_bool_or(e, "special", eat, false));
    // The default depends on `special`, which must therefore be read first: a special token that
    // says nothing is matched in the original text.
    TAVISCOR_ASSIGN_OR_RETURN(t.normalized, get_bool_or(e, "normalized", eat, !t.special));
    const auto index = static_cast<std::uint32_t>(v.tokens_.size());
    std::string matched = t.content;
    if (t.normalized && normalizer != nullptr) {
      TAVISCOR_ASSIGN_OR_RETURN(NormalizedString n,
                                normalizer->normalize(NormalizedString::from_original(t.content, 0)));
      matched = n.text();
    }
    // A token that normalizes to nothing can never match, so it enters no trie. It is still pushed
    // below, which keeps tokens_ and normalized_content_ parallel and lets id and token find it.
    if (!matched.empty()) {
      auto& dest = t.normalized ? norm : raw;
      auto& seen = t.normalized ? seen_norm : seen_raw;
      // Of several tokens matched by the same bytes, the first in the list wins; raw and
      // normalized ones do not compete.
      if (seen.insert(matched).second) dest.emplace_back(matched, index);
      (t.normalized ? v.normalized_first_ : v.raw_first_)[static_cast<unsigned char>(matched[0])] = true;
    }
    v.normalized_content_.push_back(std::move(matched));
    v.tokens_.push_back(std::move(t));
  }
  v.raw_ = ByteTrie(std::move(raw));
  v.normalized_ = ByteTrie(std::move(norm));
  return v;
}

namespace {
bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

// The character before byte `pos` of `t`.
char32_t char_before(std::string_view t, std::size_t pos) {
  // `pos` must be above 0, or this wraps around. Stepping back over continuation bytes finds the
  // lead byte: after a two-byte character, pos 2 goes to 1, then 0.
  std::size_t s = pos - 1;
  while (s > 0 && (static_cast<unsigned char>(t[s]) & 0xC0) == 0x80) --s;
  return next_char(t, s);
}
}  // namespace

template <typename Fn>
void AddedVocabulary::scan(std::string_view t, bool normalized, Fn&& on_match) const {
  const ByteTrie& trie = normalized ? normalized_ : raw_;
  const auto& first = normalized ? normalized_first_ : raw_first_;
  std::size_t emitted = 0;  // text before this is already taken
  std::size_t pos = 0;
  while (pos < t.size()) {
    if (!first[static_cast<unsigned char>(t[pos])]) {
      ++pos;
      continue;
    }
    std::size_t best_end = 0;
    std::uint32_t best = ByteTrie::kNone;
    // Each report overwrites the one before, so the longest token wins only as long as shorter
    // prefixes are reported first.
    trie.prefixes(t, pos, [&](std::size_t end, std::uint32_t index) {
      best_end = end;
      best = index;
    });
    if (best == ByteTrie::kNone) {
      pos += common::utf8_sequence_length(static_cast<unsigned char>(t[pos]));
      continue;
    }
    const AddedToken& tok = tokens_[best];
    std::size_t start = pos;
    std::size_t end = best_end;
    // The neighbours of the bare token are judged before any stripping. With "cat" in "concat
    // cat", the match [3, 6) is rejected because of the "n" before it, and [7, 10) is accepted.
    if (tok.single_word) {
      const bool left_ok = start == 0 || !is_word_char(char_before(t, start));
      std::size_t after = end;
      const bool right_ok = end >= t.size() || !is_word_char(next_char(t, after));
      if (!left_ok || !right_ok) {
        pos = end;  // the rejected match is not searched again
        continue;
      }
    }
    if (tok.lstrip) {
      // Stopping at `emitted` keeps the match off text the previous one took. The inner loop moves
      // back a whole character. With both strips, "<m>" in "a  <m> b" grows from [3, 6) to [1, 7).
      while (start > emitted && common::is_white_space(char_before(t, start))) {
        do {
          --start;
        } while (start > emitted && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80);
      }
    }
    if (tok.rstrip) {
      while (end < t.size()) {
        std::size_t p = end;
        if (!common::is_white_space(next_char(t, p))) break;
        end = p;
      }
    }
    on_match(AddedMatch{start, end, tok.id});
    emitted = end;
    pos = end;
  }
}

void AddedVocabulary::extract(NormalizedString s, bool normalized, PreTokenized& out) const {
  const std::string& t = s.text();
  std::size_t emitted = 0;  // text before this is already in `out`
  scan(t, normalized, [&](const AddedMatch& m) {
    if (m.start > emitted) out.push_back(Split{s.slice(emitted, m.start), std::nullopt});
    // The token's text is what it matched, stripped white space included.
    Split split{s.slice(m.start, m.end), std::vector<Token>{}};
    split.tokens->push_back({m.id, t.substr(m.start, m.end - m.start), 0, m.end - m.start});
    out.push_back(std::move(split));
    emitted = m.end;
  });
  // Each match ends past 0, so 0 here means there was none. `t` refers into `s`, which may be
  // moved away only because nothing reads `t` afterwards.
  if (emitted == 0) {
    if (!t.empty()) out.push_back(Split{std::move(s), std::nullopt});  // no token: the whole text, uncopied
  } else if (emitted < t.size()) {
    out.push_back(Split{s.slice(emitted, t.size()), std::nullopt});
  }
}

void AddedVocabulary::find_raw(std::string_view text, std::vector<AddedMatch>& out) const {
  scan(text, false, [&](const AddedMatch& m) { out.push_back(m); });
}

bool AddedVocabulary::normalized_tokens_stay_within_words() const {
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const AddedToken& t = tokens_[i];
    if (!t.normalized) continue;
    if (t.rstrip) return false;
    // The rendered form is checked, not the content as written, since that is what the trie
    // matches.
    const std::string& content = normalized_content_[i];
    for (std::size_t p = 0; p < content.size();) {
      if (common::is_white_space(next_char(content, p))) return false;
    }
  }
  return true;
}

std::optional<std::uint32_t> AddedVocabulary::id(std::string_view content) const {
  // Compares the content as written in the list, even for normalized tokens. On duplicates the
  // first entry answers, as in token.
  for (const auto& t : tokens_) {
    if (t.content == content) return t.id;
  }
  return std::nullopt;
}

std::optional<std::string> AddedVocabulary::token(std::uint32_t id) const {
  for (const auto& t : tokens_) {
    if (t.id == id) return t.content;
  }
  return std::nullopt;
}

}  // namespace taviscor::core::tokenizer
