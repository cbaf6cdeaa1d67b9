#include "heuristics/pattern.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core::heuristics {
namespace {

constexpr std::string_view kDigitClass = R"(\p{Nd})";

// The marked copy: a start byte, then the text with a marker at every
// Unicode word boundary. The marker is a line feed, so that RE2's multi-line
// "^" (true right after one) tests a boundary without consuming anything, and
// any number of \b may meet at one position. The text's own line feeds and
// the three control bytes the copy uses are replaced by stand-ins.
constexpr char kMarkerByte = '\n';
constexpr std::string_view kMarkerRe = R"(\n)";
constexpr std::string_view kBoundaryRe = "(?m:^)";
// Stands in for a line feed of the text; patterns name it for "\n".
constexpr char kLineFeedStandIn = '\x01';
constexpr std::string_view kLineFeedRe = R"(\x01)";
// First byte of the copy, so that "^" at its start is no boundary. No atom
// matches it; only the start-of-text anchor consumes it.
constexpr char kStartByte = '\x03';
constexpr std::string_view kStartRe = R"(\x03)";
// Stands in for U+0001 to U+0003 of the text: like them a control character
// that no rule names, so every pattern treats them alike.
constexpr char kControlStandIn = '\x02';

// Control characters other than the usual white space are refused in
// patterns, so that no pattern can tell the marker's stand-in from the
// character it replaces.
bool refused_control(char32_t cp) {
  return cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\v' && cp != '\f' && cp != '\r';
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct Translation {
  std::string re2;
  bool boundary = false;
  // The RE2 text of every character the pattern reads (a literal, a class,
  // an escape, the dot), in the form's spelling.
  std::vector<std::string> atoms;
};

// One left-to-right pass over a pattern of the rule dialect.
class Translator {
 public:
  Translator(std::string_view pattern, PatternForm form) : p_(pattern), form_(form) {}

  std::expected<Translation, Error> run() {
    while (i_ < p_.size()) {
      if (auto failed = step(); !failed) return std::unexpected(std::move(failed).error());
    }
    flush_literal();
    return Translation{std::move(out_), boundary_, std::move(atoms_)};
  }

 private:
  bool marked() const { return form_ == PatternForm::marked; }

  std::expected<void, Error> fail(std::string what) const {
    return std::unexpected(Error{fmt::format("{} at offset {}", what, i_), nullptr});
  }

  bool quantifier_at(std::size_t j) const {
    if (j >= p_.size()) return false;
    const char c = p_[j];
    if (c == '?' || c == '*' || c == '+') return true;
    return c == '{' && j + 1 < p_.size() && p_[j + 1] >= '0' && p_[j + 1] <= '9';
  }

  // An atom that is not a single literal character. In the marked form it
  // never matches a marker itself and takes the marker after it, if any.
  void atom(std::string_view re) {
    flush_literal();
    atoms_.emplace_back(re);
    if (marked()) {
      out_ += "(?:";
      out_ += re;
      out_ += kMarkerRe;
      out_ += "?)";
    } else {
      out_ += re;
    }
  }

  // A literal character (already consumed; i_ is past it). Between two
  // literals of the same concatenation the boundary is known statically:
  // none between two word or two non-word characters, always one otherwise.
  // So the marker after a literal is decided when the next token is read.
  void literal(std::string_view re, bool word) {
    const bool quantified = quantifier_at(i_);
    atoms_.emplace_back(re);
    if (!marked()) {
      out_ += re;
      return;
    }
    if (pending_literal_word_ && !quantified) {
      if (*pending_literal_word_ != word) out_ += kMarkerRe;
      pending_literal_word_.reset();
    } else {
      flush_literal();
    }
    if (quantified) {
      out_ += "(?:";
      out_ += re;
      out_ += kMarkerRe;
      out_ += "?)";
    } else {
      out_ += re;
      pending_literal_word_ = word;
    }
  }

  // After a literal that is followed by anything but a literal: the marker
  // may or may not follow it.
  void flush_literal() {
    if (!pending_literal_word_) return;
    out_ += kMarkerRe;
    out_ += "?";
    pending_literal_word_.reset();
  }

  void structural(std::string_view re) {
    flush_literal();
    out_ += re;
  }

  // A class body as the form's text needs it: in the marked copy the text's
  // line feeds are their stand-in.
  std::string body_of(std::string_view body) const {
    if (!marked()) return std::string(body);
    std::string out;
    for (std::size_t k = 0; k < body.size(); ++k) {
      if (body[k] == '\\' && k + 1 < body.size()) {
        if (body[k + 1] == 'n') {
          out += kLineFeedRe;
        } else {
          out += body.substr(k, 2);
        }
        ++k;
      } else if (body[k] == '\n') {
        out += kLineFeedRe;
      } else {
        out += body[k];
      }
    }
    return out;
  }

  std::string positive(std::string_view body) const { return fmt::format("[{}]", body_of(body)); }

  std::string negated(std::string_view body) const {
    std::string re = "[^";
    re += body_of(body);
    if (marked()) {
      re += kMarkerRe;
      re += kStartRe;
    }
    re += "]";
    return re;
  }

  std::expected<void, Error> step() {
    const char c = p_[i_];
    switch (c) {
      case '\\':
        return escape();
      case '.':
        ++i_;
        if (marked()) {
          atom(negated("\\n"));
        } else {
          atom(".");
        }
        return {};
      case '[':
        return bracket_class();
      case '(':
        return group_open();
      case ')':
      case '|':
        ++i_;
        structural(std::string_view(&c, 1));
        return {};
      case '?':
      case '*':
      case '+':
        ++i_;
        structural(std::string_view(&c, 1));
        lazy_suffix();
        return {};
      case '{':
        if (quantifier_at(i_)) {
          const auto close = p_.find('}', i_);
          if (close == std::string_view::npos) return fail("unterminated repetition");
          structural(p_.substr(i_, close + 1 - i_));
          i_ = close + 1;
          lazy_suffix();
          return {};
        }
        ++i_;
        literal("\\{", false);
        return {};
      case '}':
      case ']':
        ++i_;
        literal(c == '}' ? "\\}" : "\\]", false);
        return {};
      case '^':
        ++i_;
        if (marked()) {
          // The start of the text: the start byte and the marker after it.
          structural(fmt::format(R"(\A{}{}?)", kStartRe, kMarkerRe));
        } else {
          structural("^");
        }
        return {};
      case '$':
        ++i_;
        structural(marked() ? R"(\z)" : "$");
        return {};
      default:
        return plain_char();
    }
  }

  void lazy_suffix() {
    if (i_ < p_.size() && p_[i_] == '?') {
      out_ += '?';
      ++i_;
    }
  }

  std::expected<void, Error> plain_char() {
    const auto decoded = common::decode_utf8(p_, i_);
    if (!decoded.valid) return fail("invalid UTF-8 in pattern");
    if (refused_control(decoded.code_point)) return fail("control character in pattern");
    const auto bytes = p_.substr(i_, decoded.length);
    i_ += decoded.length;
    if (marked() && decoded.code_point == '\n') {
      literal(kLineFeedRe, false);
      return {};
    }
    literal(bytes, common::is_word_char(decoded.code_point));
    return {};
  }

  std::expected<void, Error> escape() {
    if (i_ + 1 >= p_.size()) return fail("trailing backslash");
    const char e = p_[i_ + 1];
    i_ += 2;
    switch (e) {
      case 'd':
        atom(positive(kDigitClass));
        return {};
      case 'D':
        atom(negated(kDigitClass));
        return {};
      case 'w':
        atom(positive(common::kWordClassBody));
        return {};
      case 'W':
        atom(negated(common::kWordClassBody));
        return {};
      case 's':
        atom(positive(common::kWhiteSpaceClassBody));
        return {};
      case 'S':
        atom(negated(common::kWhiteSpaceClassBody));
        return {};
      case 'b':
        boundary_ = true;
        if (form_ == PatternForm::relaxed) {
          structural("(?:)");
        } else {
          structural(marked() ? kBoundaryRe : std::string_view("\\b"));
        }
        return {};
      case 'n':
        literal(marked() ? kLineFeedRe : std::string_view("\\n"), false);
        return {};
      case 't':
      case 'r':
      case 'f':
      case 'v': {
        const char re[] = {'\\', e, '\0'};
        literal(re, false);
        return {};
      }
      default:
        break;
    }
    if (static_cast<unsigned char>(e) < 0x80 && !ascii_alnum(e)) {
      const char re[] = {'\\', e, '\0'};
      literal(re, common::is_word_char(static_cast<unsigned char>(e)));
      return {};
    }
    i_ -= 2;
    return fail(fmt::format("unsupported escape \\{}", e));
  }

  std::expected<void, Error> bracket_class() {
    std::size_t j = i_ + 1;
    bool negate = false;
    if (j < p_.size() && p_[j] == '^') {
      negate = true;
      ++j;
    }
    if (j < p_.size() && p_[j] == ']') return fail("empty bracket class");
    std::string body;
    while (j < p_.size() && p_[j] != ']') {
      const char c = p_[j];
      if (c == '[') return fail("nested bracket class");
      if (c == '\\') {
        if (j + 1 >= p_.size()) return fail("trailing backslash");
        const char e = p_[j + 1];
        j += 2;
        switch (e) {
          case 'd':
            body += kDigitClass;
            continue;
          case 'w':
            body += common::kWordClassBody;
            continue;
          case 's':
            body += common::kWhiteSpaceClassBody;
            continue;
          case 'n':
          case 't':
          case 'r':
          case 'f':
          case 'v':
            body += '\\';
            body += e;
            continue;
          default:
            break;
        }
        if (static_cast<unsigned char>(e) < 0x80 && !ascii_alnum(e)) {
          body += '\\';
          body += e;
          continue;
        }
        return fail(fmt::format("unsupported escape \\{} in a bracket class", e));
      }
      const auto decoded = common::decode_utf8(p_, j);
      if (!decoded.valid) return fail("invalid UTF-8 in pattern");
      if (refused_control(decoded.code_point)) return fail("control character in pattern");
      body += p_.substr(j, decoded.length);
      j += decoded.length;
    }
    if (j >= p_.size()) return fail("unterminated bracket class");
    i_ = j + 1;
    if (negate) {
      atom(negated(body));
    } else {
      atom(positive(body));
    }
    return {};
  }

  std::expected<void, Error> group_open() {
    if (i_ + 1 < p_.size() && p_[i_ + 1] == '?') {
      std::size_t j = i_ + 2;
      while (j < p_.size() && p_[j] != ':' && p_[j] != ')') {
        const char f = p_[j];
        if (f != 'i' && f != 'm' && f != 'U' && f != '-') {
          return fail(fmt::format("unsupported group (?{}", f));
        }
        // Multi-line anchors would see the markers as line ends.
        if (f == 'm' && marked()) return fail("multi-line anchors together with \\b");
        ++j;
      }
      if (j >= p_.size()) return fail("unterminated group");
      structural(p_.substr(i_, j + 1 - i_));
      i_ = j + 1;
      return {};
    }
    ++i_;
    structural("(");
    return {};
  }

  std::string_view p_;
  PatternForm form_;
  std::size_t i_ = 0;
  std::string out_;
  bool boundary_ = false;
  std::optional<bool> pending_literal_word_;  // a literal whose marker is not decided yet
  std::vector<std::string> atoms_;
};

RE2::Options re2_options(std::int64_t max_mem) {
  RE2::Options options;
  options.set_log_errors(false);  // the engine writes no log lines
  options.set_never_capture(true);
  options.set_max_mem(max_mem);
  return options;
}

std::expected<std::shared_ptr<const RE2>, Error> compile_form(std::string_view id, std::string_view pattern,
                                                              PatternForm form, std::int64_t max_mem) {
  auto translated = Translator(pattern, form).run();
  if (!translated) {
    return std::unexpected(
        Error::with_context(fmt::format("rule {} does not compile", id), translated.error()));
  }
  auto re = std::make_shared<const RE2>(translated->re2, re2_options(max_mem));
  if (!re->ok()) {
    return std::unexpected(Error{fmt::format("rule {} does not compile: {}", id, re->error()), nullptr});
  }
  return re;
}

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, Error> translate_pattern(std::string_view pattern, PatternForm form) {
  auto translated = Translator(pattern, form).run();
  if (!translated) return std::unexpected(std::move(translated).error());
  return std::move(translated->re2);
}

bool has_word_boundary(std::string_view pattern) {
  auto translated = Translator(pattern, PatternForm::native).run();
  return translated && translated->boundary;
}

namespace {

// The structure of a pattern of the dialect as far as what its matches hold
// goes: characters (one atom each, numbered left to right as the Translator
// lists them), things that read nothing (\b, ^, $, flags), sequences,
// alternations and repetitions. One parse serves every analysis of a
// pattern's matches below.
struct PatternNode {
  enum class Kind { character, nothing, sequence, alternation, repetition };
  Kind kind = Kind::nothing;
  std::size_t atom = 0;              // a character: its atom's number
  std::size_t least = 0;             // a repetition: at least this often
  std::optional<std::size_t> most;   // a repetition: at most (nullopt: unbounded)
  std::vector<PatternNode> parts;    // a sequence's or alternation's parts; a repetition's one
};

// Recursive descent over alternations, sequences and repetitions. Only
// patterns that compiled are analysed; nullopt for anything it does not
// follow, which each analysis answers in its safe way.
class StructureParser {
 public:
  explicit StructureParser(std::string_view pattern) : p_(pattern) {}

  std::optional<PatternNode> run() {
    PatternNode root = alternation();
    if (failed_ || i_ != p_.size()) return std::nullopt;
    return root;
  }

  std::size_t characters() const { return next_atom_; }

 private:
  bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }

  bool quantifier_here() const {
    if (i_ >= p_.size()) return false;
    const char c = p_[i_];
    return c == '?' || c == '*' || c == '+' ||
           (c == '{' && i_ + 1 < p_.size() && p_[i_ + 1] >= '0' && p_[i_ + 1] <= '9');
  }

  static PatternNode node(PatternNode::Kind kind) {
    PatternNode out;
    out.kind = kind;
    return out;
  }

  PatternNode alternation() {
    PatternNode out = node(PatternNode::Kind::alternation);
    out.parts.push_back(sequence());
    while (!failed_ && at('|')) {
      ++i_;
      out.parts.push_back(sequence());
    }
    return out;
  }

  PatternNode sequence() {
    PatternNode out = node(PatternNode::Kind::sequence);
    while (!failed_ && i_ < p_.size() && !at('|') && !at(')')) out.parts.push_back(repeated(atom()));
    return out;
  }

  PatternNode repeated(PatternNode item) {
    if (failed_ || !quantifier_here()) return item;
    PatternNode out = node(PatternNode::Kind::repetition);
    const char c = p_[i_];
    if (c == '?' || c == '*' || c == '+') {
      ++i_;
      out.least = c == '+' ? 1 : 0;
      if (c == '?') out.most = 1;
    } else {
      const auto close = p_.find('}', i_);
      if (close == std::string_view::npos) return fail();
      const std::string_view body = p_.substr(i_ + 1, close - i_ - 1);
      i_ = close + 1;
      const auto comma = body.find(',');
      const auto lower = number(body.substr(0, comma));
      if (!lower) return fail();
      out.least = *lower;
      out.most = out.least;
      if (comma != std::string_view::npos) {
        out.most = body.size() > comma + 1 ? number(body.substr(comma + 1)) : std::nullopt;
        if (!out.most && body.size() > comma + 1) return fail();
      }
    }
    if (at('?')) ++i_;  // lazy
    if (quantifier_here()) return fail();
    out.parts.push_back(std::move(item));
    return out;
  }

  static std::optional<std::size_t> number(std::string_view digits) {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    std::size_t n = 0;
    for (const char d : digits) {
      if (d < '0' || d > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(d - '0');
    }
    return n;
  }

  PatternNode atom() {
    const char c = p_[i_];
    switch (c) {
      case '\\':
        if (i_ + 1 >= p_.size()) return fail();
        i_ += 2;
        return p_[i_ - 1] == 'b' ? node(PatternNode::Kind::nothing) : character();
      case '[': {
        std::size_t j = i_ + 1;
        if (j < p_.size() && p_[j] == '^') ++j;
        while (j < p_.size() && p_[j] != ']') j += p_[j] == '\\' ? 2 : 1;
        if (j >= p_.size()) return fail();
        i_ = j + 1;
        return character();
      }
      case '(': {
        ++i_;
        if (at('?')) {
          const auto end = p_.find_first_of(":)", i_);
          if (end == std::string_view::npos) return fail();
          i_ = end + 1;
          if (p_[end] == ')') return node(PatternNode::Kind::nothing);  // flags for the rest of the group
        }
        PatternNode inner = alternation();
        if (!at(')')) return fail();
        ++i_;
        return inner;
      }
      case '^':
      case '$':
        ++i_;
        return node(PatternNode::Kind::nothing);
      default:
        if (quantifier_here()) return fail();
        i_ += std::max<std::size_t>(common::decode_utf8(p_, i_).length, 1);
        return character();
    }
  }

  PatternNode character() {
    PatternNode out = node(PatternNode::Kind::character);
    out.atom = next_atom_++;
    return out;
  }

  PatternNode fail() {
    failed_ = true;
    return {};
  }

  std::string_view p_;
  std::size_t i_ = 0;
  std::size_t next_atom_ = 0;
  bool failed_ = false;
};

// The longest match in bytes, counting four for every character; nullopt
// when a repetition is unbounded.
std::optional<std::size_t> longest_bytes(const PatternNode& node) {
  // Every character the text can give a pattern atom, in bytes.
  constexpr std::size_t kCharBytes = 4;
  switch (node.kind) {
    case PatternNode::Kind::character:
      return kCharBytes;
    case PatternNode::Kind::nothing:
      return 0;
    case PatternNode::Kind::sequence:
    case PatternNode::Kind::alternation: {
      std::size_t total = 0;
      for (const auto& part : node.parts) {
        const auto length = longest_bytes(part);
        if (!length) return std::nullopt;
        total = node.kind == PatternNode::Kind::sequence ? total + *length : std::max(total, *length);
      }
      return total;
    }
    case PatternNode::Kind::repetition: {
      const auto item = longest_bytes(node.parts.front());
      if (item && *item == 0) return 0;
      if (!item || !node.most) return std::nullopt;
      return *item * *node.most;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> max_match_bytes(std::string_view pattern) {
  const auto structure = StructureParser(pattern).run();
  return structure ? longest_bytes(*structure) : std::nullopt;
}

AdjacentPairs AdjacentPairs::every() {
  AdjacentPairs out;
  for (auto& row : out.rows_) row.set();
  return out;
}

bool AdjacentPairs::any_impossible() const {
  return std::any_of(rows_.begin(), rows_.end(), [](const auto& row) { return !row.all(); });
}

void AdjacentPairs::allow_all(const AdjacentPairs& other) {
  for (std::size_t x = 0; x < kSymbols; ++x) rows_[x] |= other.rows_[x];
}

void AdjacentPairs::allow(const std::bitset<kSymbols>& before, const std::bitset<kSymbols>& after) {
  if (after.none()) return;
  for (std::size_t x = 0; x < kSymbols; ++x) {
    if (before[x]) rows_[x] |= after;
  }
}

namespace {

using Symbols = std::bitset<AdjacentPairs::kSymbols>;

// The symbols each atom can read, case folded (to be safe), and `kOther`
// for every atom: which characters of more than one byte an atom reads is
// not worked out. Tested with RE2 on each ASCII byte; nullopt when that
// fails.
std::optional<std::vector<Symbols>> atom_symbols(const std::vector<std::string>& atoms) {
  if (atoms.empty()) return std::vector<Symbols>{};
  // Each distinct atom once: patterns repeat classes and letters.
  std::vector<std::string_view> distinct(atoms.begin(), atoms.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  RE2::Set set(re2_options(8 << 20), RE2::ANCHOR_BOTH);
  for (const auto atom : distinct) {
    if (set.Add(fmt::format("(?i:{})", atom), nullptr) < 0) return std::nullopt;
  }
  if (!set.Compile()) return std::nullopt;
  std::vector<Symbols> read(distinct.size());
  for (auto& symbols : read) symbols.set(AdjacentPairs::kOther);
  std::vector<int> readers;
  for (int c = 0; c < 0x80; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    if (AdjacentPairs::symbol(byte) == AdjacentPairs::kOther) continue;
    const char text = static_cast<char>(byte);
    readers.clear();
    RE2::Set::ErrorInfo info{};
    if (!set.Match(std::string_view(&text, 1), &readers, &info) && info.kind != RE2::Set::kNoError) {
      return std::nullopt;
    }
    for (const int k : readers) read[static_cast<std::size_t>(k)].set(byte);
  }
  std::vector<Symbols> out;
  out.reserve(atoms.size());
  for (const auto& atom : atoms) {
    const auto found = std::lower_bound(distinct.begin(), distinct.end(), std::string_view(atom));
    out.push_back(read[static_cast<std::size_t>(found - distinct.begin())]);
  }
  return out;
}

// The pairs of symbols that can stand next to each other in a match: each
// part of the pattern gives whether it can match empty and the symbols its
// matches can start and end with; a sequence lets the ends of one part meet
// the starts of the next, and a repetition of more than once lets its
// part's ends meet its starts.
class PairAnalysis {
 public:
  explicit PairAnalysis(const std::vector<Symbols>& atoms) : atoms_(atoms) {}

  AdjacentPairs run(const PatternNode& root) {
    (void)part(root);
    return pairs_;
  }

 private:
  struct Part {
    bool nullable = true;
    Symbols first;
    Symbols last;
  };

  Part part(const PatternNode& node) {
    switch (node.kind) {
      case PatternNode::Kind::character: {
        const Symbols& symbols = atoms_[node.atom];
        return Part{false, symbols, symbols};
      }
      case PatternNode::Kind::nothing:
        return {};
      case PatternNode::Kind::alternation: {
        Part out;
        out.nullable = node.parts.empty();
        for (const auto& branch_node : node.parts) {
          const Part branch = part(branch_node);
          out.nullable = out.nullable || branch.nullable;
          out.first |= branch.first;
          out.last |= branch.last;
        }
        return out;
      }
      case PatternNode::Kind::sequence: {
        Part total;
        for (const auto& item_node : node.parts) {
          const Part item = part(item_node);
          pairs_.allow(total.last, item.first);
          if (total.nullable) total.first |= item.first;
          total.last = item.nullable ? total.last | item.last : item.last;
          total.nullable = total.nullable && item.nullable;
        }
        return total;
      }
      case PatternNode::Kind::repetition: {
        Part item = part(node.parts.front());
        if (node.most && *node.most == 0) return {};
        if (!node.most || *node.most >= 2) pairs_.allow(item.last, item.first);
        item.nullable = item.nullable || node.least == 0;
        return item;
      }
    }
    return {};
  }

  const std::vector<Symbols>& atoms_;
  AdjacentPairs pairs_;
};

}  // namespace

AdjacentPairs adjacent_pairs(std::string_view pattern) {
  auto translated = Translator(pattern, PatternForm::native).run();
  if (!translated) return AdjacentPairs::every();
  auto atoms = atom_symbols(translated->atoms);
  if (!atoms) return AdjacentPairs::every();
  StructureParser parser(pattern);
  const auto structure = parser.run();
  if (!structure || parser.characters() != atoms->size()) return AdjacentPairs::every();
  return PairAnalysis(*atoms).run(*structure);
}

namespace {

// Buffers of finished marked copies, kept for the next texts so that a long
// text does not pay for fresh pages on every call. A few of them, up to a
// total size; larger ones are released.
class SpareBuffers {
 public:
  static SpareBuffers& instance() {
    static auto* spares = new SpareBuffers();  // lives until the process ends
    return *spares;
  }

  std::string take() {
    const std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::string out = std::move(spares_.back());
    spares_.pop_back();
    kept_bytes_ -= out.capacity();
    return out;
  }

  void give(std::string buffer) {
    if (buffer.capacity() == 0) return;
    const std::lock_guard lock(mutex_);
    if (spares_.size() >= kMaxSpares || kept_bytes_ + buffer.capacity() > kMaxKeptBytes) return;
    buffer.clear();
    kept_bytes_ += buffer.capacity();
    spares_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kMaxSpares = 16;
  static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;
  std::mutex mutex_;
  std::vector<std::string> spares_;
  std::size_t kept_bytes_ = 0;
};

std::size_t line_feeds(const char* data, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t k = 0; k < size; ++k) count += data[k] == kMarkerByte;
  return count;
}

}  // namespace

BoundaryText::~BoundaryText() { SpareBuffers::instance().give(std::move(marked_)); }

namespace {

const std::array<bool, 128>& ascii_word_table() {
  static const auto table = [] {
    std::array<bool, 128> out{};
    for (char32_t c = 0; c < 128; ++c) out[c] = common::is_word_char(c);
    return out;
  }();
  return table;
}

// Writes the marked form of text[begin, end) to `dst` and returns the end of
// what it wrote: a marker before every character whose word class differs
// from the one before it (`previous_word` for the character before `begin`),
// and the stand-ins. `begin` must be where a character starts.
char* mark_range(std::string_view text, std::size_t begin, std::size_t end, bool& previous_word, char* dst) {
  const auto& ascii_word = ascii_word_table();
  std::size_t i = begin;
  while (i < end) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool word = ascii_word[byte];
      if (word != previous_word) {
        *dst++ = kMarkerByte;
        previous_word = word;
      }
      char c = static_cast<char>(byte);
      if (byte == '\n') {
        c = kLineFeedStandIn;
      } else if (byte >= 0x01 && byte <= 0x03) {
        c = kControlStandIn;
      }
      *dst++ = c;
      ++i;
      continue;
    }
    const auto decoded = common::decode_utf8(text, i);
    const bool word = decoded.valid && common::is_word_char(decoded.code_point);
    if (word != previous_word) {
      *dst++ = kMarkerByte;
      previous_word = word;
    }
    std::memcpy(dst, text.data() + i, decoded.length);
    dst += decoded.length;
    i += decoded.length;
  }
  return dst;
}

}  // namespace

// The copy is made in chunks at once. A chunk starts right after an ASCII
// byte: the decoder reads an ASCII byte as a character of its own and never
// as part of another, so a walk from the start reaches that position as a
// character start too, and the character before it, that ASCII byte, gives
// the word class the marks of the chunk start from. Each chunk writes to its
// own share of the buffer (at most two bytes for each byte of the text: a
// character and the marker before it), and the shares are then moved
// together in order (each moves down, never over a share still to move).
BoundaryText BoundaryText::mark(std::string_view text, std::size_t chunk_bytes) {
  BoundaryText out;
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  std::vector<std::size_t> starts{0};
  for (std::size_t at = chunk_bytes; at < text.size(); at += chunk_bytes) {
    std::size_t start = std::max(at, starts.back() + 1);
    while (start < text.size() && static_cast<unsigned char>(text[start - 1]) >= 0x80) ++start;
    if (start >= text.size()) break;
    starts.push_back(start);
  }
  starts.push_back(text.size());
  const std::size_t chunks = starts.size() - 1;
  // At most two bytes for each byte of the text (a character and the marker
  // before it), the start byte and the marker at the end.
  const std::size_t most = 2 * text.size() + 2;
  const auto word_before = [&](std::size_t begin) {
    return begin > 0 && ascii_word_table()[static_cast<unsigned char>(text[begin - 1])];
  };
  out.marked_ = SpareBuffers::instance().take();
  if (chunks == 1) {
    out.marked_.resize_and_overwrite(most, [&](char* base, std::size_t) {
      bool previous_word = false;
      base[0] = kStartByte;
      char* end = mark_range(text, 0, text.size(), previous_word, base + 1);
      if (previous_word) *end++ = kMarkerByte;
      return static_cast<std::size_t>(end - base);
    });
  } else {
    // Each chunk writes its share of a staging buffer, then the shares are
    // copied next to each other, each to where the lengths before it put it.
    // Isolated: a thread waiting here for the chunks may only take up more
    // chunks, never other work that could ask for this very copy.
    std::string staging = SpareBuffers::instance().take();
    staging.resize_and_overwrite(most, [](char*, std::size_t size) { return size; });
    std::vector<std::size_t> lengths(chunks);
    bool last_word = false;  // the word class of the text's last character
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) {
        bool previous_word = word_before(starts[k]);
        char* const share = staging.data() + 2 * starts[k];
        lengths[k] = static_cast<std::size_t>(mark_range(text, starts[k], starts[k + 1], previous_word, share) - share);
        if (k + 1 == chunks) last_word = previous_word;
      });
    });
    std::vector<std::size_t> offsets(chunks);
    std::size_t size = 1;  // the start byte
    for (std::size_t k = 0; k < chunks; ++k) {
      offsets[k] = size;
      size += lengths[k];
    }
    if (last_word) ++size;
    out.marked_.resize_and_overwrite(size, [&](char* base, std::size_t) {
      base[0] = kStartByte;
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t k) {
          std::memcpy(base + offsets[k], staging.data() + 2 * starts[k], lengths[k]);
        });
      });
      if (last_word) base[size - 1] = kMarkerByte;
      return size;
    });
    SpareBuffers::instance().give(std::move(staging));
  }
  char* const base = out.marked_.data();
  // Markers per block, counted at once in runs of blocks; then summed.
  const std::size_t blocks = out.marked_.size() / kBlock + 1;
  out.markers_before_.assign(blocks, 0);
  const auto count_blocks = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t block = range.begin(); block != range.end(); ++block) {
      const std::size_t begin = block * kBlock;
      if (begin < out.marked_.size() && block + 1 < blocks) {
        out.markers_before_[block + 1] = line_feeds(base + begin, std::min(kBlock, out.marked_.size() - begin));
      }
    }
  };
  if (chunks == 1) {
    count_blocks(tbb::blocked_range<std::size_t>(0, blocks));
  } else {
    tbb::this_task_arena::isolate([&] {
      const std::size_t grain = std::max<std::size_t>(chunk_bytes / kBlock, 1);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, grain), count_blocks);
    });
  }
  for (std::size_t block = 1; block < blocks; ++block) out.markers_before_[block] += out.markers_before_[block - 1];
  return out;
}

std::size_t BoundaryText::original_offset(std::size_t marked_offset) const {
  if (marked_offset == 0) return 0;
  const std::size_t block = marked_offset / kBlock;
  const std::size_t begin = block * kBlock;
  const std::size_t before =
      markers_before_[block] + line_feeds(marked_.data() + begin, marked_offset - begin);
  return marked_offset - before - 1;  // the markers and the start byte
}

ScanText::ScanText(std::string_view text) : text_(text), ascii_(all_ascii(text)) {}

const BoundaryText& ScanText::marked() const {
  std::call_once(marked_once_, [&] { marked_ = BoundaryText::mark(text_); });
  return *marked_;
}

std::expected<RulePattern, Error> RulePattern::compile(std::string_view id, std::string_view pattern,
                                                       const PatternLimits& limits) {
  RulePattern out;
  auto native = compile_form(id, pattern, PatternForm::native, limits.pattern_max_mem);
  if (!native) return std::unexpected(std::move(native).error());
  out.native_ = std::move(*native);
  out.max_native_bytes_ = max_match_bytes(pattern);
  // The marked copy adds at most one marker after every character and the
  // start byte before them.
  if (out.max_native_bytes_) {
    out.max_marked_bytes_ = 2 * *out.max_native_bytes_ + 2;
  } else if (auto pairs = adjacent_pairs(pattern); pairs.any_impossible()) {
    out.pairs_ = std::make_shared<const AdjacentPairs>(pairs);
  }
  if (has_word_boundary(pattern)) {
    auto marked = compile_form(id, pattern, PatternForm::marked, limits.pattern_max_mem);
    if (!marked) return std::unexpected(std::move(marked).error());
    out.marked_ = std::move(*marked);
  }
  return out;
}

bool RulePattern::matches(const ScanText& text) const {
  if (marked_ == nullptr || text.ascii()) return RE2::PartialMatch(text.original(), *native_);
  return RE2::PartialMatch(text.marked().text(), *marked_);
}

std::optional<RulePattern::FormMatch> RulePattern::next_in_form(const BoundaryText* marked, std::string_view subject,
                                                                std::size_t from, std::size_t limit) const {
  if (from > limit) return std::nullopt;
  re2::StringPiece found;
  if (!form_of(marked).Match(subject, from, limit, RE2::UNANCHORED, &found, 1)) return std::nullopt;
  const auto start = static_cast<std::size_t>(found.data() - subject.data());
  const auto end = start + found.size();
  if (end > start) return FormMatch{start, end, end};
  // After an empty match the next one starts one character later (in the
  // marked copy: past the markers at the match, so that one boundary gives
  // one empty match).
  std::size_t next = end;
  if (marked != nullptr) {
    next = std::max<std::size_t>(next, 1);
    while (next < subject.size() && marked->marker_at(next)) ++next;
  }
  next = next < subject.size() ? next + common::decode_utf8(subject, next).length : next + 1;
  return FormMatch{start, end, next};
}

namespace {

// The first position from `from` on, in `subject` (the marked copy when
// `marked_copy`), where no match of a pattern with these pairs runs across:
// the character before it and the one at it form a pair in no match. The
// subject's size when there is none.
std::size_t split_point_from(std::string_view subject, bool marked_copy, std::size_t from,
                             const AdjacentPairs& pairs) {
  const auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(subject[k]); };
  const auto marker = [&](std::size_t k) { return marked_copy && subject[k] == kMarkerByte; };
  // The last byte before the position that a match's atom would have read:
  // not a marker, and not the marked copy's start byte (the start anchor
  // reads that one).
  std::optional<std::size_t> before;
  for (std::size_t k = from; k > 0; --k) {
    if (!marker(k - 1)) {
      before = k - 1;
      break;
    }
  }
  for (std::size_t q = from; q < subject.size(); ++q) {
    if (marker(q)) continue;
    const unsigned char byte = byte_at(q);
    // Never inside a character (a byte 10xxxxxx continues the one before).
    if (before && !(marked_copy && *before == 0) && (byte & 0xC0) != 0x80 &&
        !pairs.possible(AdjacentPairs::symbol(byte_at(*before)), AdjacentPairs::symbol(byte))) {
      return q;
    }
    before = q;
  }
  return subject.size();
}

}  // namespace

// A walk finds, from a position, the leftmost match that starts there or
// later, and at that start the match leftmost-first order prefers; it then
// searches again from the match's end. Three facts make pieces exact:
// - The match a search finds depends only on where it starts, not on where
//   the search began, and a search from `g` finds the same match as one from
//   any `f` with g <= f <= its start (no match starts between them). So once
//   a piece's own walk and the true walk share a search result they agree to
//   the piece's end.
// - A search that may only use the text up to a limit (RE2 still reads its
//   context beyond) finds every match that starts before the piece's end
//   exactly as an unlimited one does when every candidate at such a start
//   ends inside the limit: when a match is at most `bound` bytes long, the
//   limit is the piece's end plus `bound`;
// - or, without a bound, when the piece ends between two characters that
//   never stand next to each other in a match (adjacent_pairs), and the
//   limit is the piece's end: a match that starts before the end and
//   reaches past it is not empty, so it starts on a character an atom reads
//   (no atom reads a marker, and only the start anchor reads the marked
//   copy's start byte, so that byte never counts as the character before);
//   it then holds the last character before the end (markers skipped: they
//   are read only after a character, by no atom) and the character at the
//   end, and two atoms of one way through the pattern read them one right
//   after the other, which is a pair the analysis allows. The end is never
//   inside a character, whose bytes one atom reads together. A byte that no
//   atom reads stands next to nothing, so a piece may end on either side of
//   it whatever the other side holds.
// Each piece is walked from its own start at once; then, in order, each
// piece's matches are taken from the first one the true walk reaches (the
// true walk re-searching only where a match of the piece before reaches
// into this one and the piece's own walk does not meet it).
RulePattern::Spans RulePattern::all_matches(const ScanText& text, std::size_t piece_bytes) const {
  const bool native = marked_ == nullptr || text.ascii();
  const BoundaryText* marked = native ? nullptr : &text.marked();
  const std::string_view subject = native ? text.original() : marked->text();
  const std::optional<std::size_t> bound = native ? max_native_bytes_ : max_marked_bytes_;
  Spans out;
  const auto emit = [&](const FormMatch& match) {
    if (native) {
      out.emplace_back(match.start, match.end);
    } else {
      out.emplace_back(marked->original_offset(match.start), marked->original_offset(match.end));
    }
  };

  struct Walked {
    FormMatch match;
    std::size_t searched_from;
  };
  struct Piece {
    std::size_t begin;
    std::size_t end;    // matches that start before it belong to the piece
    std::size_t limit;  // what its searches may use of the text
    std::vector<Walked> matches;
    std::size_t final_from = 0;  // found nothing more that starts before `end`
  };
  std::vector<Piece> pieces;
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  if (subject.size() > piece_bytes && (bound || pairs_ != nullptr)) {
    std::size_t begin = 0;
    while (begin < subject.size()) {
      std::size_t end = begin + piece_bytes;
      if (!bound && end < subject.size()) end = split_point_from(subject, marked != nullptr, end, *pairs_);
      if (end >= subject.size()) break;
      pieces.push_back({begin, end, bound ? std::min(subject.size(), end + *bound) : end, {}, 0});
      begin = end;
    }
    // The last piece runs to the text's end, where an empty match may sit.
    pieces.push_back({begin, subject.size() + 1, subject.size(), {}, 0});
  }
  if (pieces.size() < 2) {
    std::size_t from = 0;
    while (auto found = next_in_form(marked, subject, from, subject.size())) {
      from = found->next;
      emit(*found);
    }
    return out;
  }

  // The walk of one piece from `from`: the matches that start before its
  // end. Returns the position whose search found no further one.
  const auto walk = [&](const Piece& piece, std::size_t from, std::vector<Walked>& found) {
    while (from < piece.end) {
      const auto match = next_in_form(marked, subject, from, piece.limit);
      if (!match || match->start >= piece.end) break;
      found.push_back({*match, from});
      from = match->next;
    }
    return from;
  };
  tbb::parallel_for(std::size_t{0}, pieces.size(), [&](std::size_t k) {
    Piece& piece = pieces[k];
    piece.final_from = walk(piece, piece.begin, piece.matches);
  });

  std::size_t from = 0;  // where the true walk searches next
  for (const Piece& piece : pieces) {
    const auto& own = piece.matches;
    std::size_t j = 0;
    if (from > piece.begin) {
      // The first of the piece's matches that a search from `from` finds too.
      while (j < own.size() && !(own[j].searched_from <= from && from <= own[j].match.start)) ++j;
      if (j == own.size() && piece.final_from > from) {
        // Re-search from the true position until a match meets the piece's.
        std::size_t k = 0;
        bool met = false;
        while (from < piece.end) {
          const auto match = next_in_form(marked, subject, from, piece.limit);
          if (!match || match->start >= piece.end) break;
          while (k < own.size() && own[k].match.start < match->start) ++k;
          if (k < own.size() && own[k].match.start == match->start) {
            met = true;
            break;
          }
          emit(*match);
          from = match->next;
        }
        if (!met) continue;
        j = k;
      } else if (j == own.size()) {
        continue;  // its walk from at most `from` found nothing before its end
      }
    }
    for (; j < own.size(); ++j) emit(own[j].match);
    from = piece.final_from;
  }
  return out;
}

namespace {

struct SetMember {
  std::string_view id;  // empty: the set does not know its rules' names
  const std::string* text;
};

// One RE2::Set over the members' RE2 texts; `what` names it in errors.
std::expected<std::shared_ptr<const RE2::Set>, Error> compile_set(const std::vector<SetMember>& members,
                                                                  std::int64_t max_mem, std::string_view what) {
  auto set = std::make_shared<RE2::Set>(re2_options(max_mem), RE2::UNANCHORED);
  for (const auto& member : members) {
    std::string error;
    if (set->Add(*member.text, &error) < 0) {
      return std::unexpected(Error{member.id.empty()
                                       ? fmt::format("{} does not compile: {}", what, error)
                                       : fmt::format("rule {} does not compile in the {}: {}", member.id, what, error),
                                   nullptr});
    }
  }
  if (!set->Compile()) {
    return std::unexpected(Error{fmt::format("{} does not compile within its memory budget", what), nullptr});
  }
  return std::shared_ptr<const RE2::Set>(std::move(set));
}

}  // namespace

std::expected<PatternSet, Error> PatternSet::compile(std::span<const Entry> entries,
                                                     const PatternLimits& limits) {
  PatternSet out;
  out.force_out_of_memory_ = limits.TEST_set_out_of_memory;
  bool any_boundary = false;
  for (const auto& entry : entries) {
    auto compiled = RulePattern::compile(entry.id, entry.pattern, limits);
    if (!compiled) return std::unexpected(std::move(compiled).error());
    any_boundary = any_boundary || compiled->has_boundary();
    out.has_boundary_.push_back(compiled->has_boundary());
    out.patterns_.push_back(std::move(*compiled));
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (out.has_boundary_[k]) out.marked_members_.push_back(static_cast<int>(k));
  }
  out.window_bytes_ = std::max<std::size_t>(limits.first_pass_window_bytes, 1);
  out.windowed_ = true;
  for (const auto& pattern : out.patterns_) {
    if (const auto bound = pattern.longest_match_bytes()) {
      out.window_overlap_ = std::max(out.window_overlap_, *bound);
    } else if (pattern.pairs() != nullptr) {
      out.window_pairs_.allow_all(*pattern.pairs());
    } else {
      out.windowed_ = false;
    }
  }
  for (const auto form : {PatternForm::native, PatternForm::relaxed}) {
    auto& texts = form == PatternForm::native ? out.native_texts_ : out.relaxed_texts_;
    for (const auto& entry : entries) {
      auto translated = translate_pattern(entry.pattern, form);
      if (!translated) {
        return std::unexpected(
            Error::with_context(fmt::format("rule {} does not compile", entry.id), translated.error()));
      }
      texts.push_back(std::move(*translated));
    }
  }
  std::vector<std::string> marked_texts;
  for (const int k : out.marked_members_) {
    const auto& entry = entries[static_cast<std::size_t>(k)];
    auto translated = translate_pattern(entry.pattern, PatternForm::marked);
    if (!translated) {
      return std::unexpected(
          Error::with_context(fmt::format("rule {} does not compile", entry.id), translated.error()));
    }
    marked_texts.push_back(std::move(*translated));
  }
  const auto build = [&](PatternForm form) {
    std::vector<SetMember> members;
    if (form == PatternForm::marked) {
      for (std::size_t m = 0; m < marked_texts.size(); ++m) {
        members.push_back({entries[static_cast<std::size_t>(out.marked_members_[m])].id, &marked_texts[m]});
      }
    } else {
      const auto& texts = form == PatternForm::native ? out.native_texts_ : out.relaxed_texts_;
      for (std::size_t k = 0; k < entries.size(); ++k) members.push_back({entries[k].id, &texts[k]});
    }
    return compile_set(members, limits.set_max_mem, "rule set");
  };
  auto native = build(PatternForm::native);
  if (!native) return std::unexpected(std::move(native).error());
  out.native_set_ = std::move(*native);
  if (any_boundary) {
    auto relaxed = build(PatternForm::relaxed);
    if (!relaxed) return std::unexpected(std::move(relaxed).error());
    out.relaxed_set_ = std::move(*relaxed);
    auto marked = build(PatternForm::marked);
    if (!marked) return std::unexpected(std::move(marked).error());
    out.marked_set_ = std::move(*marked);
  }
  return out;
}

namespace {

PatternSet::SetAnswer run_set(const RE2::Set& set, std::string_view subject, std::vector<int>* found) {
  RE2::Set::ErrorInfo info{};
  if (set.Match(subject, found, &info)) return PatternSet::SetAnswer::match;
  return info.kind == RE2::Set::kNoError ? PatternSet::SetAnswer::no_match : PatternSet::SetAnswer::exhausted;
}

}  // namespace

namespace {

// How far past a window's intended end its end is looked for, beyond as far
// again as the window.
constexpr std::size_t kWindowEndSearchBytes = 4 << 10;

}  // namespace

// The candidates' first pass in windows: each window ends where no match of
// an unbounded pattern runs across, and its set reads on past that end as
// far as a bounded pattern's longest match, and one byte more on both sides
// (so that \b at a match's ends sees the text's own characters). Every match
// that starts in a window then lies in what its set reads, with the same
// characters around it, so the set names its pattern: the windows together
// name every pattern the one pass names. They may name more (a window's own
// ends count as the text's start and end for ^ and $), which only costs a
// walk that finds nothing; this is why only the candidates take windows.
PatternSet::SetAnswer PatternSet::candidates_pass(const RE2::Set& set, std::string_view text,
                                                  std::vector<int>* found) const {
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  if (windowed_ && text.size() > window_bytes_) {
    for (std::size_t begin = 0; begin < text.size();) {
      // A text with no place to end a window near where one should end is
      // not looked through further: the rest is one window.
      const std::size_t search_end = std::min(text.size(), begin + 2 * window_bytes_ + kWindowEndSearchBytes);
      const std::size_t end = begin + window_bytes_ < text.size()
                                  ? split_point_from(text.substr(0, search_end), false, begin + window_bytes_,
                                                     window_pairs_)
                                  : text.size();
      const bool last = end >= search_end;
      windows.emplace_back(begin, last ? text.size() : end);
      if (last) break;
      begin = end;
    }
  }
  if (windows.size() < 2) return run_set(set, text, found);
  std::vector<std::vector<int>> named(windows.size());
  std::vector<SetAnswer> answers(windows.size());
  tbb::parallel_for(std::size_t{0}, windows.size(), [&](std::size_t k) {
    const std::size_t from = windows[k].first > 0 ? windows[k].first - 1 : 0;
    const std::size_t to = std::min(text.size(), windows[k].second + window_overlap_ + 1);
    answers[k] = run_set(set, text.substr(from, to - from), &named[k]);
  });
  if (std::find(answers.begin(), answers.end(), SetAnswer::exhausted) != answers.end()) return SetAnswer::exhausted;
  const std::size_t before = found->size();
  for (const auto& window : named) found->insert(found->end(), window.begin(), window.end());
  std::sort(found->begin() + static_cast<std::ptrdiff_t>(before), found->end());
  found->erase(std::unique(found->begin() + static_cast<std::ptrdiff_t>(before), found->end()), found->end());
  return found->size() > before ? SetAnswer::match : SetAnswer::no_match;
}

PatternSet::SetAnswer PatternSet::set_answer(const ScanText& text, std::vector<int>* matched,
                                             const std::vector<int>* first_pass) const {
  if (force_out_of_memory_) return SetAnswer::exhausted;
  // The first pass is exact on ASCII text and for a set without \b.
  const bool exact = relaxed_set_ == nullptr || text.ascii();
  std::vector<int> own;
  const std::vector<int>* found = first_pass;
  if (found == nullptr) {
    if (exact) {
      return matched != nullptr ? candidates_pass(*native_set_, text.original(), matched)
                                : run_set(*native_set_, text.original(), nullptr);
    }
    const SetAnswer relaxed = matched != nullptr ? candidates_pass(*relaxed_set_, text.original(), &own)
                                                 : run_set(*relaxed_set_, text.original(), &own);
    if (relaxed == SetAnswer::exhausted) return SetAnswer::exhausted;
    found = &own;
  } else if (exact) {
    if (matched != nullptr) matched->insert(matched->end(), found->begin(), found->end());
    return found->empty() ? SetAnswer::no_match : SetAnswer::match;
  }
  // Not only ASCII: the relaxed pass answers for the patterns without \b;
  // the marked set, asked only when the relaxed pass names a pattern with
  // \b, answers for those.
  bool any = false;
  std::size_t boundary_candidates = 0;
  for (const int k : *found) {
    if (has_boundary_[static_cast<std::size_t>(k)]) {
      ++boundary_candidates;
    } else {
      any = true;
      if (matched != nullptr) matched->push_back(k);
    }
  }
  if (matched != nullptr) {
    // Candidates are asked for to walk them: the walk of a pattern over the
    // marked copy confirms it in the pass that finds its matches, and the
    // walks run at once, in pieces, where the marked set would read the
    // whole copy alone first.
    for (const int k : *found) {
      if (has_boundary_[static_cast<std::size_t>(k)]) matched->push_back(k);
    }
    return any || boundary_candidates > 0 ? SetAnswer::match : SetAnswer::no_match;
  }
  if (boundary_candidates > 0 && !any) {
    const SetAnswer marked = run_set(*marked_set_, text.marked().text(), nullptr);
    if (marked == SetAnswer::exhausted) return SetAnswer::exhausted;
    any = marked == SetAnswer::match;
  }
  return any ? SetAnswer::match : SetAnswer::no_match;
}

bool PatternSet::any_match(const ScanText& text, const std::vector<int>* first_pass) const {
  switch (set_answer(text, nullptr, first_pass)) {
    case SetAnswer::match:
      return true;
    case SetAnswer::no_match:
      return false;
    case SetAnswer::exhausted:
      break;
  }
  // The set's DFA ran out of memory: "no match" from it means nothing. The
  // single patterns fall back to RE2's other engines and always answer.
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const RulePattern& pattern) { return pattern.matches(text); });
}

std::vector<int> PatternSet::candidates(const ScanText& text, const std::vector<int>* first_pass) const {
  std::vector<int> matched;
  if (set_answer(text, &matched, first_pass) != SetAnswer::exhausted) {
    std::sort(matched.begin(), matched.end());
    return matched;
  }
  matched.resize(patterns_.size());
  for (std::size_t i = 0; i < patterns_.size(); ++i) matched[i] = static_cast<int>(i);
  return matched;
}

std::expected<CombinedSet, Error> CombinedSet::compile(std::span<const PatternSet* const> members,
                                                       const PatternLimits& limits) {
  CombinedSet out;
  out.members_ = members.size();
  out.force_out_of_memory_ = limits.TEST_set_out_of_memory;
  const bool any_boundary =
      std::any_of(members.begin(), members.end(), [](const PatternSet* set) { return set->any_boundary(); });
  for (std::size_t m = 0; m < members.size(); ++m) {
    for (std::size_t k = 0; k < members[m]->native_texts().size(); ++k) {
      out.owners_.push_back({m, static_cast<int>(k)});
    }
  }
  const auto build = [&](PatternForm form) {
    std::vector<SetMember> texts;
    for (const PatternSet* member : members) {
      for (const auto& text : form == PatternForm::native ? member->native_texts() : member->relaxed_texts()) {
        texts.push_back({{}, &text});
      }
    }
    return compile_set(texts, limits.set_max_mem, "combined rule set");
  };
  auto native = build(PatternForm::native);
  if (!native) return std::unexpected(std::move(native).error());
  out.native_set_ = std::move(*native);
  if (any_boundary) {
    auto relaxed = build(PatternForm::relaxed);
    if (!relaxed) return std::unexpected(std::move(relaxed).error());
    out.relaxed_set_ = std::move(*relaxed);
  }
  return out;
}

std::optional<std::vector<std::vector<int>>> CombinedSet::first_passes(const ScanText& text) const {
  if (force_out_of_memory_) return std::nullopt;
  // A member without \b runs its native set on any text; its relaxed texts
  // are its native ones, so the relaxed set answers for it too.
  const RE2::Set& set = relaxed_set_ == nullptr || text.ascii() ? *native_set_ : *relaxed_set_;
  std::vector<int> found;
  if (run_set(set, text.original(), &found) == PatternSet::SetAnswer::exhausted) return std::nullopt;
  std::vector<std::vector<int>> shares(members_);
  for (const int k : found) {
    const Owner& owner = owners_[static_cast<std::size_t>(k)];
    shares[owner.member].push_back(owner.entry);
  }
  return shares;
}

}  // namespace taviscor::core::heuristics
