/*
 * Reads a JSON description into a normalizer object and runs text through it, rebuilding the text
 * so that each output character carries the span of the source it came from. parse_normalizer
 * picks the class by type name and calls itself for the members of a Sequence. The classes read
 * characters and spans from one NormalizedString, feed a NormalizedBuilder in text order and
 * finish it into the next string. Unicode forms, lowercasing and accent stripping sit in free
 * functions that several classes share. These three first test for plain ASCII, where they can
 * return early. The local_at_word_spaces overrides must stay in step with what normalize does.
 */
#include "tokenizer/normalizers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "taviscor/common/encoding.hpp"
#include "tokenizer/precompiled.hpp"
#include "tokenizer/regex.hpp"

namespace taviscor::core::tokenizer {

namespace {

// Shortcut test for unicode_normalize, lowercase and strip_accents; an empty string counts as
// ASCII.
bool all_ascii(const std::string& s) {
  // The cast matters where char is signed: byte 0xC3 would otherwise be negative and pass the
  // comparison.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// No code point below U+0300 has a non-zero combining class, so the table lookup is skipped for
// them.
int combining_class(char32_t c) {
  return c < 0x300 ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

// The primary composite of `a` followed by `b`, if there is one.
std::optional<char32_t> compose_pair(char32_t a, char32_t b) {
  // Hangul vowels and trailing consonants compose by arithmetic rather than through the table, so
  // the comb_index test below must not reject them.
  const bool hangul_second = (b >= 0x1161 && b <= 0x1175) || (b >= 0x11A8 && b <= 0x11C2);
  // A cheap exit: a second character that takes no part in any table composition never reaches the
  // costlier normalize call.
  if (!hangul_second && utf8proc_get_property(static_cast<utf8proc_int32_t>(b))->comb_index == UINT16_MAX) {
    return std::nullopt;
  }
  // The call composes in place, so the pair is copied into a scratch buffer and the result read
  // back from its first slot.
  utf8proc_int32_t buf[2] = {static_cast<utf8proc_int32_t>(a), static_cast<utf8proc_int32_t>(b)};
  const auto n =
      utf8proc_normalize_utf32(buf, 2, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  // n is the number of code points left in buf, or negative on error. For 0x65 and 0x301 it is 1
  // and buf[0] is 0xE9; two code points left means the pair has no composite.
  if (n != 1) return std::nullopt;
  return static_cast<char32_t>(buf[0]);
}

}  // namespace

namespace {

// Normalizes the characters of `in` at bytes [a, b), the code points of one
// stretch that no character outside it interacts with, into `out`.
void normalize_stretch(const NormalizedString& in, std::size_t a, std::size_t b, bool compat, bool compose,
                       NormalizedBuilder& out) {
  // cps and spans run in parallel: spans[i] is the source range reported for cps[i]. Any step that
  // adds or drops an entry in one must do the same in the other.
  std::vector<char32_t> cps;
  std::vector<Span> spans;
  cps.reserve(b - a);
  spans.reserve(b - a);
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | (compat ? UTF8PROC_COMPAT : 0));
  utf8proc_int32_t buf[32];
  const std::string_view text = in.text();
  for (std::size_t pos = a; pos < b;) {
    // The alignment is indexed by byte, so the span is read at the lead byte, before next_char
    // moves pos past the character.
    const Span span = in.alignment()[pos];
    const char32_t c = next_char(text, pos);
    // An ASCII character gets here only as the possible starter in front of the stretch when
    // composing; it decomposes to itself.
    if (c < 0x80) {
      cps.push_back(c);
      spans.push_back(span);
      continue;
    }
    int boundclass = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 32, options, &boundclass);
    // A result above 32 is the size that would have been needed, not what buf holds. In that case,
    // and on zero or an error, the character is kept as it is.
    if (n <= 0 || n > 32) {
      cps.push_back(c);
      spans.push_back(span);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) {
      cps.push_back(static_cast<char32_t>(buf[k]));
      spans.push_back(span);
    }
  }
  // Canonical ordering of each run of non-starters (stable by combining class).
  for (std::size_t i = 0; i < cps.size();) {
    // A starter ends a run; marks are never moved across it.
    if (combining_class(cps[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < cps.size() && combining_class(cps[j]) != 0) ++j;
    if (j - i > 1) {
      // Only cps is sorted. Marks U+0301 (class 230) and U+0323 (class 220) with spans A and B
      // become U+0323 with A and U+0301 with B. Marks of equal class keep their order, since that
      // order carries meaning.
      std::stable_sort(cps.begin() + static_cast<std::ptrdiff_t>(i),
                       cps.begin() + static_cast<std::ptrdiff_t>(j),
                       [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    }
    i = j;
  }
  if (compose) {
    std::vector<char32_t> out_cps;
    std::vector<Span> out_spans;
    out_cps.reserve(cps.size());
    out_spans.reserve(cps.size());
    // Index in out_cps of the latest starter, the only character that later ones may compose with.
    // Empty while the stretch has begun with marks alone, which are then copied through.
    std::optional<std::size_t> starter;
    // Combining class of the last code point kept after the starter, 0 when there is none.
    int last_class = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      const char32_t c = cps[i];
      const int cc = combining_class(c);
      if (starter) {
        // Nothing has been kept after the starter, so nothing can stand between it and c. Another
        // starter can be absorbed only in this case, as with Hangul syllables.
        const bool adjacent = *starter + 1 == out_cps.size();
        // A kept mark of the same or a higher class blocks c from the starter. For a, U+0323,
        // U+0302 the first mark is absorbed into U+1EA1, so the second is adjacent again and gives
        // U+1EAD.
        if (adjacent || (last_class != 0 && last_class < cc)) {
          if (auto composite = compose_pair(out_cps[*starter], c)) {
            out_cps[*starter] = *composite;
            // The absorbed character leaves neither a code point nor a span, and last_class stays,
            // because what was kept after the starter has not changed.
            continue;
          }
        }
      }
      // This also runs when c is a starter that failed to compose with the previous one: from here
      // on, marks attach to c.
      if (cc == 0) {
        starter = out_cps.size();
        last_class = 0;
      } else {
        last_class = cc;
      }
      out_cps.push_back(c);
      out_spans.push_back(spans[i]);
    }
    cps = std::move(out_cps);
    spans = std::move(out_spans);
  }
  for (std::size_t i = 0; i < cps.size(); ++i) out.push(cps[i], spans[i]);
}

}  // namespace

// Decomposition gives every produced code point the span of its source
// character. Canonical reordering moves code points but not spans, and a
// composition keeps the starter's position and drops the absorbed one: the
// alignment the format's offsets are defined by.
//
// ASCII characters are starters that decompose to themselves, never reorder
// and are never absorbed by a composition, so runs of them are copied as
// they are; only the stretches of other characters are normalized, each with
// the ASCII character before it when composing (it may be their starter).
NormalizedString unicode_normalize(NormalizedString in, UnicodeForm form) {
  // ASCII text is already in all four forms, so the string goes back with its alignment untouched.
  if (all_ascii(in.text())) return in;
  const bool compat = form == UnicodeForm::nfkc || form == UnicodeForm::nfkd;
  const bool compose = form == UnicodeForm::nfc || form == UnicodeForm::nfkc;
  const std::string& t = in.text();
  const auto ascii = [&](std::size_t p) { return static_cast<unsigned char>(t[p]) < 0x80; };
  NormalizedBuilder b(in.size() + 8);
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t q = pos;
    while (q < t.size() && ascii(q)) ++q;
    // When composing, the last ASCII character is held back for the stretch. In "cafe" followed by
    // U+0301, q is 4 and run_end is 3: "caf" is copied and bytes 3 to 6 become one é. Without
    // ASCII before the stretch, at the end of the text, or when only decomposing, nothing is held
    // back.
    const std::size_t run_end = q < t.size() && compose && q > pos ? q - 1 : q;
    b.append(in, pos, run_end);
    if (q == t.size()) break;
    // Stopping at an ASCII byte cannot split a character, since every byte of a multi-byte UTF-8
    // character is 0x80 or above.
    std::size_t r = q;
    while (r < t.size() && !ascii(r)) ++r;
    normalize_stretch(in, run_end, r, compat, compose, b);
    pos = r;
  }
  return std::move(b).finish();
}

// Lowercases in place when the text is ASCII, otherwise rebuilds it, because the lowercase form of
// a character may take a different number of bytes.
NormalizedString lowercase(NormalizedString in) {
  if (all_ascii(in.text())) {
    // One byte for one byte: the alignment stays as it is.
    for (char& c : in.text_mutable()) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return in;
  }
  NormalizedBuilder b(in.size());
  // Shared by all calls of the lambda, so it has to be cleared before each use.
  std::string tmp;
  for_each_char(in, [&](char32_t c, std::size_t, std::size_t, Span span) {
    if (c < 0x80) {
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
      b.push_utf8(std::string_view(&lower, 1), span);
      return;
    }
    tmp.clear();
    append_lowercase(tmp, c);
    // However many bytes append_lowercase wrote, they all get the span of the one source
    // character.
    b.push_utf8(tmp, span);
  });
  return std::move(b).finish();
}

namespace {

// Drops nonspacing marks and copies the rest. A precomposed é is a letter, not a mark, and passes
// unchanged, so to remove its accent the text must be decomposed first, as BertNormalizer does
// with NFD.
NormalizedString strip_accents(NormalizedString in) {
  if (all_ascii(in.text())) return in;
  NormalizedBuilder b(in.size());
  for_each_char(in, [&](char32_t c, std::size_t pos, std::size_t len, Span span) {
    if (!is_nonspacing_mark(c)) b.push_utf8(std::string_view(in.text()).substr(pos, len), span);
  });
  return std::move(b).finish();
}

// Cleans and pads in one pass over the characters, then strips accents, then lowercases, each step
// working on the output of the one before and carrying its spans on.
class BertNormalizer final : public Normalizer {
 public:
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;

  bool local_at_word_spaces() const override { return true; }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    NormalizedBuilder b(in.size());
    for_each_char(in, [&](char32_t c, std::size_t pos, std::size_t len, Span span) {
      if (clean_text) {
        // These characters leave no output at all. The test comes before the whitespace one, so a
        // character that both accept is dropped rather than turned into a space.
        if (c == 0 || c == 0xFFFD || is_control(c)) return;
        if (is_bert_whitespace(c)) {
          b.push(' ', span);
          return;
        }
      }
      // Both added spaces share the character's span, so three output characters point at the same
      // source. Two such characters in a row end up with two spaces between them.
      if (handle_chinese_chars && is_chinese_char(c)) {
        b.push(' ', span);
        b.push(c, span);
        b.push(' ', span);
        return;
      }
      b.push_utf8(std::string_view(in.text()).substr(pos, len), span);
    });
    NormalizedString out = std::move(b).finish();
    // NFD splits each accented letter into base and marks, which strip_accents can then remove.
    // The text stays decomposed afterwards; nothing here composes it again.
    if (strip_accents_) out = strip_accents(unicode_normalize(std::move(out), UnicodeForm::nfd));
    if (lowercase_) out = lowercase(std::move(out));
    return out;
  }
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(UnicodeForm form) : form_(form) {}
  bool local_at_word_spaces() const override { return true; }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    return unicode_normalize(std::move(in), form_);
  }

 private:
  UnicodeForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  bool local_at_word_spaces() const override { return true; }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    return lowercase(std::move(in));
  }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  bool local_at_word_spaces() const override { return true; }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    return strip_accents(std::move(in));
  }
};

// Keeps the default false of local_at_word_spaces: a piece such as " b", stripped on its own,
// would lose a space that the whole text keeps.
class StripNormalizer final : public Normalizer {
 public:
  bool left = true;
  bool right = true;
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    const std::string& t = in.text();
    std::size_t a = 0;
    std::size_t e = t.size();
    if (left) {
      while (a < e) {
        // next_char advances its position argument, so it works on a copy; a moves on only once
        // the character is known to be white space.
        std::size_t p = a;
        if (!common::is_white_space(next_char(t, p))) break;
        a = p;
      }
    }
    if (right) {
      // The bound is a, not 0, so the right side never passes what the left side removed.
      while (e > a) {
        // Walks back over continuation bytes to the lead byte. For a three-byte character ending
        // at e = 4, s goes from 3 to 1, and e becomes 1 if it is white space.
        std::size_t s = e - 1;
        while (s > a && (static_cast<unsigned char>(t[s]) & 0xC0) == 0x80) --s;
        std::size_t p = s;
        if (!common::is_white_space(next_char(t, p))) break;
        e = s;
      }
    }
    // For text of white space only, a and e meet and the slice is empty.
    return in.slice(a, e);
  }
};

// Replaces each match of a literal or regular expression by a fixed text. The literal content is
// inserted as it is, with no group references expanded.
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // Two forms cannot reach across a lone space: a literal of printable ASCII
  // without spaces replaced by such a text, and runs of two or more spaces
  // (" {n,}", n >= 2) replaced by one space.
  bool local_at_word_spaces() const override {
    auto plain = [](const std::string& s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c <= '~'; });
    };
    // Both texts must be free of spaces: a pattern holding one could match across the cut, and a
    // replacement holding one could add a space beside it.
    if (pattern_.is_literal()) return plain(pattern_.source()) && plain(content_);
    const std::string& re = pattern_.source();
    // The shortest accepted form is " {2,}", five characters, so the substring taken below has at
    // least one.
    if (content_ != " " || re.size() < 5 || !re.starts_with(" {") || !re.ends_with(",}")) return false;
    const std::string count = re.substr(2, re.size() - 4);
    // The order of the tests matters: stoi runs only on one to four digits, so it can neither
    // throw nor overflow. " {2,}" gives count "2" and passes; " {1,}" fails, since it also matches
    // a lone space.
    return std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           count.size() <= 4 && std::stoi(count) >= 2;
  }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    TAVISCOR_ASSIGN_OR_RETURN(auto matches, pattern_.find_all(in.text()));
    if (matches.empty()) return in;
    NormalizedBuilder b(in.size());
    std::vector<Span> group;
    std::size_t pos = 0;
    const std::string_view text = in.text();
    // The loop relies on matches in ascending order without overlap: pos is the end of the last
    // match, and the text from there to s is copied through.
    for (const auto& [s, e] : matches) {
      for (std::size_t p = pos; p < s;) {
        const std::size_t len = common::utf8_sequence_length(static_cast<unsigned char>(text[p]));
        b.push_utf8(text.substr(p, len), in.alignment()[p]);
        p += len;
      }
      group.clear();
      // Collects one span per matched character, not per byte, so the builder can spread the
      // replacement over the characters it stands for.
      for (std::size_t p = s; p < e; p += common::utf8_sequence_length(static_cast<unsigned char>(text[p]))) {
        group.push_back(in.alignment()[p]);
      }
      b.push_group(group, content_, NormalizedBuilder::GroupAlign::trailing);
      pos = e;
    }
    for (std::size_t p = pos; p < text.size();) {
      const std::size_t len = common::utf8_sequence_length(static_cast<unsigned char>(text[p]));
      b.push_utf8(text.substr(p, len), in.alignment()[p]);
      p += len;
    }
    return std::move(b).finish();
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Not local at word spaces, so the default false stands: normalizing pieces apart would put the
// prefix before each of them.
class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prepend) : prepend_(std::move(prepend)) {}
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    // Empty text stays empty and gets no prefix; it also has no first character whose span the
    // prefix could take.
    if (in.empty()) return in;
    NormalizedBuilder b(in.size() + prepend_.size());
    // The prefix has no source bytes of its own, so all of it borrows the span of the first
    // character.
    b.push_utf8(prepend_, in.alignment()[0]);
    b.append(in);
    return std::move(b).finish();
  }

 private:
  std::string prepend_;
};

// Removes some control characters and turns various separators and invisible characters into plain
// spaces; everything else, U+0000 included, is copied.
class NmtNormalizer final : public Normalizer {
 public:
  bool local_at_word_spaces() const override { return true; }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    NormalizedBuilder b(in.size());
    for_each_char(in, [&](char32_t c, std::size_t pos, std::size_t len, Span span) {
      // The ranges leave out tab, line feed, form feed and carriage return (0x9, 0xA, 0xC, 0xD),
      // which the next test turns into spaces.
      if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F || c == 0x8F ||
          c == 0x9F) {
        return;
      }
      // Zero-width characters and the byte order mark become spaces too, so text they joined is
      // split, with the space aligned to the removed character.
      if (c == 0x9 || c == 0xA || c == 0xC || c == 0xD || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
          c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
        b.push(' ', span);
        return;
      }
      b.push_utf8(std::string_view(in.text()).substr(pos, len), span);
    });
    return std::move(b).finish();
  }
};

// SentencePiece's map, applied per grapheme: a whole grapheme of under six
// bytes is looked up first, else each of its characters.
class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(CharsMap map) : map_(std::move(map)) {
    // Graphemes always break around a space between printable ASCII
    // characters; what remains is that the map leaves those characters alone.
    for (char c = ' '; c <= '~'; ++c) {
      const auto rep = map_.lookup(std::string_view(&c, 1));
      // An entry that maps a character to itself changes nothing and does not count. The loop ends
      // at 0x7E, so incrementing c stays within a signed char.
      if (rep && *rep != std::string_view(&c, 1)) local_ = false;
    }
  }
  bool local_at_word_spaces() const override { return local_; }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    if (map_.empty() || in.empty()) return in;
    const std::string_view text = in.text();
    NormalizedBuilder b(in.size() + 8);
    std::vector<Span> group;
    std::size_t g_start = 0;
    // Break state that utf8proc carries from one pair to the next, needed for rules that look
    // further back than one character, such as pairing regional indicators. It must start at 0 and
    // see every pair in order.
    utf8proc_int32_t state = 0;
    std::size_t pos = 0;
    // Takes the first character and leaves pos on the second, so the loop compares neighbours.
    // This needs non-empty text, which the test above ensures.
    char32_t prev = next_char(text, pos);
    // Emits the grapheme from g_start to g_end; the caller moves g_start only afterwards.
    auto flush = [&](std::size_t g_end) {
      const std::string_view g = text.substr(g_start, g_end - g_start);
      if (g.size() < 6) {
        // A grapheme without an entry of its own falls through to the lookup by character. An e
        // followed by U+0301 is three bytes, so the pair is tried first, then e and the mark
        // separately.
        if (auto rep = map_.lookup(g)) {
          group.clear();
          for (std::size_t p = g_start; p < g_end;
               p += common::utf8_sequence_length(static_cast<unsigned char>(text[p]))) {
            group.push_back(in.alignment()[p]);
          }
          b.push_group(group, *rep, NormalizedBuilder::GroupAlign::leading);
          return;
        }
      }
      for (std::size_t p = g_start; p < g_end;) {
        const std::size_t len = common::utf8_sequence_length(static_cast<unsigned char>(text[p]));
        const std::string_view ch = text.substr(p, len);
        const Span span = in.alignment()[p];
        if (auto rep = map_.lookup(ch)) {
          b.push_group(std::span<const Span>(&span, 1), *rep, NormalizedBuilder::GroupAlign::leading);
        } else {
          b.push_utf8(ch, span);
        }
        p += len;
      }
    };
    while (pos < text.size()) {
      const std::size_t here = pos;
      const char32_t c = next_char(text, pos);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                           static_cast<utf8proc_int32_t>(c), &state)) {
        // A break before c closes the grapheme that ends at here, and c opens the next one.
        flush(here);
        g_start = here;
      }
      prev = c;
    }
    // No break follows the last grapheme, so it is emitted here.
    flush(text.size());
    return std::move(b).finish();
  }

 private:
  CharsMap map_;
  bool local_ = true;
};

// Runs its items in list order, each on the output of the last; an error from one ends the run. An
// empty list returns the text as it came.
class SequenceNormalizer final : public Normalizer {
 public:
  std::vector<NormalizerPtr> items;
  bool local_at_word_spaces() const override {
    // Each local item leaves the space and its neighbours in place up to letter case, so the cut
    // is still a word space for the next one. One item that is not local spoils the whole
    // sequence.
    return std::all_of(items.begin(), items.end(), [](const auto& n) { return n->local_at_word_spaces(); });
  }
  TokenizerResult<NormalizedString> normalize(NormalizedString in) const override {
    NormalizedString cur = std::move(in);
    for (const auto& n : items) {
      TAVISCOR_ASSIGN_OR_RETURN(cur, n->normalize(std::move(cur)));
    }
    return cur;
  }
};

}  // namespace

// Builds the normalizer named by the type of value. The path at is extended with each key, so an
// error points to the offending part of the JSON.
TokenizerResult<NormalizerPtr> parse_normalizer(const Json& value, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const std::string type, component_type(value, at));
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    TAVISCOR_ASSIGN_OR_RETURN(n->clean_text, get_bool_or(value, "clean_text", at, true));
    TAVISCOR_ASSIGN_OR_RETURN(n->handle_chinese_chars, get_bool_or(value, "handle_chinese_chars", at, true));
    TAVISCOR_ASSIGN_OR_RETURN(n->lowercase_, get_bool_or(value, "lowercase", at, true));
    TAVISCOR_ASSIGN_OR_RETURN(const auto strip, get_optional_bool(value, "strip_accents", at));
    // An absent strip_accents follows lowercase, so lowercase has to be read first. With lowercase
    // false and no strip_accents, accents stay; an explicit value wins either way.
    n->strip_accents_ = strip.value_or(n->lowercase_);
    return n;
  }
  if (type == "NFC") return std::make_unique<FormNormalizer>(UnicodeForm::nfc);
  if (type == "NFD") return std::make_unique<FormNormalizer>(UnicodeForm::nfd);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(UnicodeForm::nfkc);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(UnicodeForm::nfkd);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Nmt") return std::make_unique<NmtNormalizer>();
  if (type == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    TAVISCOR_ASSIGN_OR_RETURN(n->left, get_bool_or(value, "strip_left", at, true));
    TAVISCOR_ASSIGN_OR_RETURN(n->right, get_bool_or(value, "strip_right", at, true));
    return n;
  }
  if (type == "Replace") {
    TAVISCOR_ASSIGN_OR_RETURN(const Json* p, require(value, "pattern", at));
    TAVISCOR_ASSIGN_OR_RETURN(Pattern pattern, Pattern::parse(*p, at.at("pattern")));
    TAVISCOR_ASSIGN_OR_RETURN(std::string content, get_string(value, "content", at));
    return std::make_unique<ReplaceNormalizer>(std::move(pattern), std::move(content));
  }
  if (type == "Prepend") {
    TAVISCOR_ASSIGN_OR_RETURN(std::string prepend, get_string(value, "prepend", at));
    return std::make_unique<PrependNormalizer>(std::move(prepend));
  }
  if (type == "Precompiled") {
    TAVISCOR_ASSIGN_OR_RETURN(std::string encoded, get_string_or(value, "precompiled_charsmap", at, ""));
    auto blob = common::base64_decode(encoded);
    // A decoding failure is reported under the key that holds the string, before the map parser
    // sees any bytes.
    if (!blob) return std::unexpected(at.at("precompiled_charsmap").invalid("not valid base64"));
    TAVISCOR_ASSIGN_OR_RETURN(CharsMap map, CharsMap::parse(*blob, at.at("precompiled_charsmap")));
    return std::make_unique<PrecompiledNormalizer>(std::move(map));
  }
  if (type == "Sequence") {
    auto seq = std::make_unique<SequenceNormalizer>();
    // Passing this function as the element parser lets sequences nest.
    TAVISCOR_ASSIGN_OR_RETURN(seq->items, parse_list(value, "normalizers", at, parse_normalizer));
    return seq;
  }
  // An unknown type is an error rather than a step skipped, since leaving one out would silently
  // change the resulting tokens.
  return std::unexpected(at.at("type").unsupported(fmt::format("unknown normalizer \"{}\"", type)));
}

}  // namespace taviscor::core::tokenizer
