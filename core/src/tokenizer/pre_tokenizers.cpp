/*
 * Builds pre-tokenizers from their JSON description and cuts text into pieces with them.
 * parse_pre_tokenizer picks a class by its type name and sets its options; after that,
 * pre_tokenize only reads the object. The sequence class runs its items one after another over the
 * same list. The other classes hand a lambda to split_each, which feeds it the splits without
 * tokens and puts the resulting pieces in their place. Outside the byte-level class, these lambdas
 * collect byte ranges and leave the cutting to split_by. Ranges belong to the string they were
 * found in and do not fit a rebuilt one.
 */
#include "tokenizer/pre_tokenizers.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "tokenizer/byte_level_words.hpp"
#include "tokenizer/regex.hpp"

namespace taviscor::core::tokenizer {

// First lays out matches and the gaps between them as pieces covering the whole string, then lets
// `behavior` join or drop them. For "a--b" with each dash a match of its own: removed gives "a",
// "b"; isolated "a", "-", "-", "b"; merged_with_previous "a-", "-", "b"; merged_with_next "a",
// "-", "-b"; contiguous "a", "--", "b".
std::vector<NormalizedString> split_by(NormalizedString s,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                       SplitBehavior behavior, bool invert) {
  struct Piece {
    std::size_t start, end;
    // With `invert` the roles swap: gaps count as matches and matches as ordinary text.
    bool is_match;
  };
  std::vector<Piece> pieces;
  // n matches leave at most n + 1 gaps, so this is the upper bound.
  pieces.reserve(matches.size() * 2 + 1);
  std::size_t pos = 0;
  for (const auto& [a, b] : matches) {
    // Adjacent matches have a == pos and leave no gap piece between them.
    if (a > pos) pieces.push_back({pos, a, invert});
    pieces.push_back({a, b, !invert});
    pos = b;
  }
  if (pos < s.size()) pieces.push_back({pos, s.size(), invert});

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(pieces.size());
  switch (behavior) {
    case SplitBehavior::removed:
      for (const auto& p : pieces) {
        if (!p.is_match) ranges.emplace_back(p.start, p.end);
      }
      break;
    case SplitBehavior::isolated:
      for (const auto& p : pieces) ranges.emplace_back(p.start, p.end);
      break;
    case SplitBehavior::merged_with_previous: {
      // Only the first match of a run joins the text before it; a later one opens its own range. A
      // match at the very start has nothing to join and stands alone.
      bool previous_match = false;
      for (const auto& p : pieces) {
        if (p.is_match && !previous_match && !ranges.empty()) {
          ranges.back().second = p.end;
        } else {
          ranges.emplace_back(p.start, p.end);
        }
        previous_match = p.is_match;
      }
      break;
    }
    case SplitBehavior::merged_with_next: {
      bool previous_match = false;
      // Walks from the back, so that the range added last is the one that follows the current
      // piece in the text. A match then joins it by moving its start to the left.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->is_match && !previous_match && !ranges.empty()) {
          ranges.back().first = it->start;
        } else {
          ranges.emplace_back(it->start, it->end);
        }
        previous_match = it->is_match;
      }
      // The ranges were collected right to left; the pieces must come out in text order.
      std::reverse(ranges.begin(), ranges.end());
      break;
    }
    case SplitBehavior::contiguous: {
      // Empty until the first piece has been seen, so that piece opens a range and back() is not
      // called on an empty vector.
      std::optional<bool> previous;
      for (const auto& p : pieces) {
        if (previous && *previous == p.is_match) {
          ranges.back().second = p.end;
        } else {
          ranges.emplace_back(p.start, p.end);
        }
        previous = p.is_match;
      }
      break;
    }
  }
  std::vector<NormalizedString> out;
  // One piece that is the whole string needs no copy.
  if (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == s.size()) {
    out.push_back(std::move(s));
    return out;
  }
  out.reserve(ranges.size());
  for (const auto& [a, b] : ranges) {
    if (b > a) out.push_back(s.slice(a, b));
  }
  return out;
}

namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Replaces every untokenized split by the pieces `fn` makes of it.
template <typename Fn>
TokenizerResult<void> split_each(PreTokenized& splits, Fn&& fn) {
  // The result is built aside and replaces `splits` only at the end. If `fn` fails, the splits
  // handled so far have already been moved from, so a caller must not go on using the list after
  // an error.
  PreTokenized out;
  out.reserve(splits.size());
  for (std::size_t i = 0; i < splits.size(); ++i) {
    Split& split = splits[i];
    // Added tokens and other finished splits keep their place and content; `fn` does not see them.
    if (split.tokens) {
      out.push_back(std::move(split));
      continue;
    }
    TAVISCOR_ASSIGN_OR_RETURN(std::vector<NormalizedString> pieces, fn(i, std::move(split.normalized)));
    // A split usually becomes many pieces: room for them and the splits
    // still to come, so that the splits so far are not moved piece by piece.
    const std::size_t needed = out.size() + pieces.size() + (splits.size() - i - 1);
    // Reserving just `needed` could reallocate at every split, so the capacity at least doubles.
    // With 3 splits and a capacity of 3, a first split of 10 pieces needs 0 + 10 + 2 = 12, and 12
    // is reserved since it exceeds 6.
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    for (auto& p : pieces) {
      // A later Metaspace or ByteLevel step may read alignment()[0], which an empty piece does not
      // have.
      if (!p.empty()) out.push_back(Split{std::move(p), std::nullopt});
    }
  }
  splits = std::move(out);
  return {};
}

// Every character for which `pred` holds, as a match of its own.
template <typename Pred>
Ranges char_matches(const NormalizedString& s, Pred&& pred) {
  Ranges out;
  // Neighbouring hits are not joined: three spaces in a row give three adjacent ranges. Whether
  // they end up as one piece is up to the behavior passed to split_by.
  for_each_char(s, [&](char32_t c, std::size_t pos, std::size_t len, Span) {
    if (pred(c)) out.emplace_back(pos, pos + len);
  });
  return out;
}

// An absent "behavior" gives `fallback`, but an unknown name is an error. The names are compared
// exactly, case included.
TokenizerResult<SplitBehavior> parse_behavior(const Json& obj, const JsonPath& at, SplitBehavior fallback) {
  const Json* v = optional_member(obj, "behavior");
  if (v == nullptr) return fallback;
  TAVISCOR_ASSIGN_OR_RETURN(std::string name, as_string(*v, at.at("behavior")));
  if (name == "Removed") return SplitBehavior::removed;
  if (name == "Isolated") return SplitBehavior::isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (name == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (name == "Contiguous") return SplitBehavior::contiguous;
  return std::unexpected(at.at("behavior").invalid(fmt::format("unknown split behavior \"{}\"", name)));
}

// Cuts in two rounds: white space is dropped first, then each punctuation character within a word
// becomes its own piece. "Hi, you" gives "Hi", ",", "you".
class BertPreTokenizer final : public PreTokenizer {
 public:
  bool cuts_at_word_spaces() const override { return true; }
  TokenizerResult<void> pre_tokenize(PreTokenized& splits) const override {
    return split_each(splits,
                      [](std::size_t, NormalizedString s) -> TokenizerResult<std::vector<NormalizedString>> {
                        std::vector<NormalizedString> out;
                        // Found in a statement of its own because the next one moves `s` away; the
                        // same holds for `marks` and `word`.
                        const auto spaces = char_matches(s, common::is_white_space);
                        for (auto& word : split_by(std::move(s), spaces, SplitBehavior::removed)) {
                          const auto marks = char_matches(word, is_punctuation);
                          for (auto& piece : split_by(std::move(word), marks, SplitBehavior::isolated)) {
                            out.push_back(std::move(piece));
                          }
                        }
                        return out;
                      });
  }
};

// Runs of word characters and runs of other characters that are not white
// space, each a piece; white space is dropped. Word characters are the shared
// Unicode class (join controls included), as the format reads this splitter.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  bool cuts_at_word_spaces() const override { return true; }
  TokenizerResult<void> pre_tokenize(PreTokenized& splits) const override {
    return split_each(splits,
                      [](std::size_t, NormalizedString s) -> TokenizerResult<std::vector<NormalizedString>> {
                        enum class Kind { space, word, other };
                        Ranges runs;
                        // Starting as space makes the first other character open a run, so
                        // runs.back() is reached only once a run exists. In "it's ok" the kind
                        // changes at the apostrophe, after it and at the space, which gives "it",
                        // "'", "s", "ok".
                        Kind previous = Kind::space;
                        for_each_char(s, [&](char32_t c, std::size_t pos, std::size_t len, Span) {
                          const Kind kind = common::is_white_space(c) ? Kind::space
                                            : common::is_word_char(c) ? Kind::word
                                                                      : Kind::other;
                          if (kind != Kind::space) {
                            if (kind == previous) {
                              runs.back().second = pos + len;
                            } else {
                              runs.emplace_back(pos, pos + len);
                            }
                          }
                          previous = kind;
                        });
                        // The runs are what to keep, so `invert` turns the white space between
                        // them into the matches that `removed` drops. Runs that touch, such as a
                        // word and the comma after it, stay separate pieces.
                        return split_by(std::move(s), runs, SplitBehavior::removed, true);
                      });
  }
};

// Serves the rules that look at one character at a time: WhitespaceSplit, Punctuation, Digits and
// CharDelimiterSplit differ only in predicate and behavior.
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  // `removes_spaces`: `pred` holds for the space and the behavior removes matches.
  CharSplitPreTokenizer(std::function<bool(char32_t)> pred, SplitBehavior behavior,
                        bool removes_spaces = false)
      : pred_(std::move(pred)), behavior_(behavior), removes_spaces_(removes_spaces) {}
  bool cuts_at_word_spaces() const override { return removes_spaces_; }
  TokenizerResult<void> pre_tokenize(PreTokenized& splits) const override {
    return split_each(splits,
                      [&](std::size_t, NormalizedString s) -> TokenizerResult<std::vector<NormalizedString>> {
                        const auto matches = char_matches(s, pred_);
                        return split_by(std::move(s), matches, behavior_);
                      });
  }

 private:
  std::function<bool(char32_t)> pred_;
  SplitBehavior behavior_;
  // Stays false unless the constructor is told otherwise, which is the cautious answer: the text
  // is then not declared cuttable at word spaces.
  bool removes_spaces_;
};

// Keeps the default answer of cuts_at_word_spaces, false, since a configured pattern may match
// across a space.
class PatternPreTokenizer final : public PreTokenizer {
 public:
  PatternPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  TokenizerResult<void> pre_tokenize(PreTokenized& splits) const override {
    return split_each(splits,
                      [&](std::size_t, NormalizedString s) -> TokenizerResult<std::vector<NormalizedString>> {
                        // A failure of the regex engine on this text is passed on as an error, not
                        // treated as no match.
                        TAVISCOR_ASSIGN_OR_RETURN(Ranges matches, pattern_.find_all(s.text()));
                        return split_by(std::move(s), matches, behavior_, invert_);
                      });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// `first` prefixes only a piece whose alignment starts at offset 0, so a piece cut from further on
// in the text gets nothing.
enum class PrependScheme { always, first, never };

// Makes spaces visible and cuts before them. With the defaults "a  b" becomes "▁a▁▁b" and then
// "▁a", "▁", "▁b": of two adjacent marks only the second joins the letter.
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  std::string replacement = "\xE2\x96\x81";  // U+2581
  PrependScheme scheme = PrependScheme::always;
  bool split = true;

  // Spaces become the replacement, which starts a piece; the part after the
  // cut starts with it and so is not prefixed.
  bool cuts_at_word_spaces() const override { return split; }
  TokenizerResult<void> pre_tokenize(PreTokenized& splits) const override {
    return split_each(
        splits, [&](std::size_t, NormalizedString s) -> TokenizerResult<std::vector<NormalizedString>> {
          NormalizedBuilder b(s.size() + replacement.size() * 4);
          // The replacement is prepended unless the piece, spaces replaced,
          // already starts with it; it then stands for the first character.
          const bool starts = s.text().starts_with(replacement) || s.text().starts_with(' ');
          const bool prepend = (scheme == PrependScheme::always ||
                                (scheme == PrependScheme::first && s.alignment()[0].start == 0)) &&
                               !starts;
          // The prefix has no source character of its own, so it borrows the span of the first
          // byte and its offsets still point into the text.
          if (prepend) b.push_utf8(replacement, s.alignment()[0]);
          for_each_char(s, [&](char32_t c, std::size_t pos, std::size_t len, Span span) {
            if (c == ' ') {
              // The mark takes over the span of the space, so offsets hold although one byte may
              // become several.
              b.push_utf8(replacement, span);
            } else {
              b.push_utf8(std::string_view(s.text()).substr(pos, len), span);
            }
          });
          NormalizedString replaced = std::move(b).finish();
          // Without `split` the marks are still put in, but the text stays one piece.
          if (!split) return std::vector<NormalizedString>{std::move(replaced)};
          Ranges matches;
          const std::string& t = replaced.text();
          // Searches the replaced text, so a replacement character that was already in the input
          // starts a piece just like one made from a space.
          for (std::size_t p = t.find(replacement); p != std::string::npos;
               p = t.find(replacement, p + replacement.size())) {
            matches.emplace_back(p, p + replacement.size());
          }
          return split_by(std::move(replaced), matches, SplitBehavior::merged_with_next);
        });
  }
};

// Gives each byte a character of its own. Bytes in the three direct ranges keep their value as
// code point; the other 68 get 256, 257 and so on in byte order. The space, byte 32, comes after
// 32 others of that kind and so becomes 256 + 32 = 288, U+0120.
const std::array<std::string, 256>& byte_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[static_cast<std::size_t>(b)] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[static_cast<std::size_t>(b)] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[static_cast<std::size_t>(b)] = true;
    // Starts above any byte value, so it cannot clash with a direct character. Changing a range
    // above shifts the later characters, and they no longer match the vocabulary.
    char32_t next = 256;
    for (std::size_t b = 0; b < 256; ++b) {
      common::append_utf8(t[b], direct[b] ? static_cast<char32_t>(b) : next++);
    }
    return t;
  }();
  return table;
}

// Turns text into the characters of byte_chars(), one per byte, after cutting it by the pattern.
// With the defaults "Hi you" first becomes " Hi you" and then the pieces "ĠHi" and "Ġyou".
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  bool add_prefix_space = true;
  bool use_regex = true;
  Pattern pattern;

  // The pattern takes a space before a letter into the letter's match and
  // never runs a match on past a space; the part after the cut starts with
  // the space and so gets no prefix space.
  bool cuts_at_word_spaces() const override { return use_regex; }
  TokenizerResult<void> pre_tokenize(PreTokenized& splits) const override {
    return split_each(splits,
                      [&](std::size_t, NormalizedString s) -> TokenizerResult<std::vector<NormalizedString>> {
                        NormalizedString cur = std::move(s);
                        // Applies to every split handed in, not only to the first one of the text.
                        if (add_prefix_space && !cur.text().starts_with(' ')) {
                          NormalizedBuilder r(cur.size() + 1);
                          // The added space shares the span of the first byte, so it does not
                          // shift any offset.
                          r.push(' ', cur.alignment()[0]);
                          r.append(cur);
                          cur = std::move(r).finish();
                        }
                        // The pieces are the matches and the text between
                        // them (isolated), each mapped byte by byte straight
                        // from `cur`.
                        const auto& table = byte_chars();
                        // `t` refers into `cur`, and emit indexes text and alignment with the same
                        // byte position, so `cur` must stay unchanged from here on.
                        const std::string& t = cur.text();
                        std::vector<NormalizedString> pieces;
                        auto emit = [&](std::size_t a, std::size_t b) {
                          if (b <= a) return;
                          // Twice the length is enough: the highest table character is U+0143,
                          // which takes two bytes. "é" is the bytes C3 A9, both direct, and
                          // becomes the two characters "Ã©", four bytes in all.
                          NormalizedBuilder nb((b - a) * 2);
                          for (std::size_t i = a; i < b; ++i)
                            nb.push_utf8(table[static_cast<unsigned char>(t[i])], cur.alignment()[i]);
                          pieces.push_back(std::move(nb).finish());
                        };
                        if (use_regex) {
                          TAVISCOR_ASSIGN_OR_RETURN(Ranges matches, pattern.find_all(t));
                          pieces.reserve(matches.size() * 2 + 1);
                          std::size_t pos = 0;
                          for (const auto& [a, b] : matches) {
                            // The gap goes out before the match, and the tail after the loop, so
                            // the pieces cover the text in order and no byte is lost.
                            emit(pos, a);
                            emit(a, b);
                            pos = b;
                          }
                          emit(pos, t.size());
                        } else {
                          emit(0, t.size());
                        }
                        return pieces;
                      });
  }
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  std::vector<PreTokenizerPtr> items;
  // Once the first step has cut there, every later one works split by split.
  bool cuts_at_word_spaces() const override { return !items.empty() && items.front()->cuts_at_word_spaces(); }
  TokenizerResult<void> pre_tokenize(PreTokenized& splits) const override {
    // Order matters: each step sees the pieces left by the one before. The first error ends the
    // run, and an empty list leaves the splits as they are.
    for (const auto& p : items) TAVISCOR_RETURN_IF_ERROR(p->pre_tokenize(splits));
    return {};
  }
};

}  // namespace

// The reference points into a static table and stays valid; an unsigned char cannot index past its
// 256 entries.
const std::string& byte_level_char(unsigned char b) { return byte_chars()[b]; }

// Errors carry the JSON path of the member at fault. The order of the type checks does not matter,
// as the names are distinct.
TokenizerResult<PreTokenizerPtr> parse_pre_tokenizer(const Json& value, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const std::string type, component_type(value, at));
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "WhitespaceSplit") {
    // Unlike Whitespace, this cuts at white space only, so "a,b" stays whole.
    return std::make_unique<CharSplitPreTokenizer>(common::is_white_space, SplitBehavior::removed, true);
  }
  if (type == "Punctuation") {
    TAVISCOR_ASSIGN_OR_RETURN(const SplitBehavior b, parse_behavior(value, at, SplitBehavior::isolated));
    return std::make_unique<CharSplitPreTokenizer>(is_punctuation, b);
  }
  if (type == "Digits") {
    TAVISCOR_ASSIGN_OR_RETURN(const bool individual, get_bool_or(value, "individual_digits", at, false));
    // "a12" gives "a", "1", "2" with individual digits and "a", "12" without.
    return std::make_unique<CharSplitPreTokenizer>(
        is_numeric, individual ? SplitBehavior::isolated : SplitBehavior::contiguous);
  }
  if (type == "CharDelimiterSplit") {
    TAVISCOR_ASSIGN_OR_RETURN(const std::string d, get_string(value, "delimiter", at));
    std::size_t pos = 0;
    // next_char moves `pos` past one character, which must then be the end: "ab" stops at 1 of 2
    // and is refused, "é" reaches 2 of 2. The empty check comes first because there would be no
    // character to read.
    if (d.empty() || (next_char(d, pos), pos != d.size())) {
      return std::unexpected(at.at("delimiter").invalid("expected one character"));
    }
    std::size_t p0 = 0;
    const char32_t c = next_char(d, p0);
    // `c` is captured by value, as the predicate outlives this call. Only a space as delimiter
    // makes cuts at word spaces possible.
    return std::make_unique<CharSplitPreTokenizer>([c](char32_t x) { return x == c; }, SplitBehavior::removed,
                                                   c == ' ');
  }
  if (type == "Split") {
    TAVISCOR_ASSIGN_OR_RETURN(const Json* p, require(value, "pattern", at));
    TAVISCOR_ASSIGN_OR_RETURN(Pattern pattern, Pattern::parse(*p, at.at("pattern")));
    // Only the presence check counts: a Split must name its behavior, whereas parse_behavior alone
    // would fill in a default.
    TAVISCOR_ASSIGN_OR_RETURN(const Json* bj, require(value, "behavior", at));
    (void)bj;
    TAVISCOR_ASSIGN_OR_RETURN(const SplitBehavior b, parse_behavior(value, at, SplitBehavior::removed));
    TAVISCOR_ASSIGN_OR_RETURN(const bool invert, get_bool_or(value, "invert", at, false));
    return std::make_unique<PatternPreTokenizer>(std::move(pattern), b, invert);
  }
  if (type == "Metaspace") {
    auto m = std::make_unique<MetaspacePreTokenizer>();
    const Json* rep = optional_member(value, "replacement");
    if (rep == nullptr) rep = optional_member(value, "str_rep");
    if (rep != nullptr) {
      TAVISCOR_ASSIGN_OR_RETURN(m->replacement, as_string(*rep, at.at("replacement")));
      std::size_t pos = 0;
      if (m->replacement.empty() || (next_char(m->replacement, pos), pos != m->replacement.size())) {
        return std::unexpected(at.at("replacement").invalid("expected one character"));
      }
    }
    // "prepend_scheme" takes precedence; "add_prefix_space" is read only without it and can
    // express just always and never.
    if (const Json* scheme = optional_member(value, "prepend_scheme")) {
      TAVISCOR_ASSIGN_OR_RETURN(std::string name, as_string(*scheme, at.at("prepend_scheme")));
      if (name == "always") {
        m->scheme = PrependScheme::always;
      } else if (name == "first") {
        m->scheme = PrependScheme::first;
      } else if (name == "never") {
        m->scheme = PrependScheme::never;
      } else {
        return std::unexpected(
            at.at("prepend_scheme").invalid(fmt::format("unknown prepend scheme \"{}\"", name)));
      }
    } else {
      TAVISCOR_ASSIGN_OR_RETURN(const bool add, get_bool_or(value, "add_prefix_space", at, true));
      m->scheme = add ? PrependScheme::always : PrependScheme::never;
    }
    TAVISCOR_ASSIGN_OR_RETURN(m->split, get_bool_or(value, "split", at, true));
    return m;
  }
  if (type == "ByteLevel") {
    auto b = std::make_unique<ByteLevelPreTokenizer>();
    TAVISCOR_ASSIGN_OR_RETURN(b->add_prefix_space, get_bool_or(value, "add_prefix_space", at, true));
    TAVISCOR_ASSIGN_OR_RETURN(b->use_regex, get_bool_or(value, "use_regex", at, true));
    // Compiled even when `use_regex` is false. Passing this very constant is what lets
    // Pattern::regex choose the byte-level scanner.
    TAVISCOR_ASSIGN_OR_RETURN(b->pattern, Pattern::regex(kByteLevelPattern, at));
    return b;
  }
  if (type == "Sequence") {
    auto seq = std::make_unique<SequencePreTokenizer>();
    // Each item is read by this same function, so sequences may nest.
    TAVISCOR_ASSIGN_OR_RETURN(seq->items, parse_list(value, "pretokenizers", at, parse_pre_tokenizer));
    return seq;
  }
  return std::unexpected(at.at("type").unsupported(fmt::format("unknown pre-tokenizer \"{}\"", type)));
}

}  // namespace taviscor::core::tokenizer
