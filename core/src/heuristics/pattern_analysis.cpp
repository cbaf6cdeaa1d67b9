#include "heuristics/pattern_analysis.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "heuristics/boundary_text.hpp"
#include "heuristics/pattern_translation.hpp"
#include "taviscor/common/unicode.hpp"

namespace taviscor::core::heuristics {

namespace {

// The structure of a pattern of the dialect as far as what its matches hold
// goes: characters (one atom each, numbered left to right as the Translator
// lists them), things that read nothing (\b, ^, $, flags), sequences,
// alternations and repetitions. One parse serves every analysis of a
// pattern's matches below.
struct PatternNode {
  enum class Kind { character, nothing, sequence, alternation, repetition };
  Kind kind = Kind::nothing;
  std::size_t atom = 0;             // a character: its atom's number
  std::size_t least = 0;            // a repetition: at least this often
  std::optional<std::size_t> most;  // a repetition: at most (nullopt: unbounded)
  std::vector<PatternNode> parts;   // a sequence's or alternation's parts; a repetition's one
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

// The most that a match of `node` weighs, each character by `weight` of its
// atom; nullopt when a repetition of some weight is unbounded.
template <typename Weight>
std::optional<std::size_t> heaviest_match(const PatternNode& node, const Weight& weight) {
  switch (node.kind) {
    case PatternNode::Kind::character:
      return weight(node.atom);
    case PatternNode::Kind::nothing:
      return 0;
    case PatternNode::Kind::sequence:
    case PatternNode::Kind::alternation: {
      std::size_t total = 0;
      for (const auto& part : node.parts) {
        const auto length = heaviest_match(part, weight);
        if (!length) return std::nullopt;
        total = node.kind == PatternNode::Kind::sequence ? total + *length : std::max(total, *length);
      }
      return total;
    }
    case PatternNode::Kind::repetition: {
      const auto item = heaviest_match(node.parts.front(), weight);
      if (item && *item == 0) return 0;
      if (!item || !node.most) return std::nullopt;
      return *item * *node.most;
    }
  }
  return std::nullopt;
}

// The longest match in bytes, counting four for every character; nullopt
// when a repetition is unbounded.
std::optional<std::size_t> longest_bytes(const PatternNode& node) {
  // Every character the text can give a pattern atom, in bytes.
  constexpr std::size_t kCharBytes = 4;
  return heaviest_match(node, [](std::size_t) { return kCharBytes; });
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

std::optional<std::size_t> max_solid_characters(std::string_view pattern) {
  auto translated = translate(pattern, PatternForm::native);
  if (!translated) return std::nullopt;
  const auto atoms = atom_symbols(translated->atoms);
  if (!atoms) return std::nullopt;
  StructureParser parser(pattern);
  const auto structure = parser.run();
  if (!structure || parser.characters() != atoms->size()) return std::nullopt;
  // An atom counts when it reads some solid byte (atom_symbols tested every
  // one: each has a symbol of its own).
  std::vector<bool> counted;
  counted.reserve(atoms->size());
  for (const auto& symbols : *atoms) {
    bool solid = false;
    for (int byte = 0; byte < 0x80 && !solid; ++byte) {
      solid = solid_byte(static_cast<unsigned char>(byte)) && symbols[static_cast<std::size_t>(byte)];
    }
    counted.push_back(solid);
  }
  // The most characters of a match that such atoms read.
  return heaviest_match(*structure, [&](std::size_t atom) -> std::size_t { return counted[atom] ? 1 : 0; });
}

AdjacentPairs adjacent_pairs(std::string_view pattern) {
  auto translated = translate(pattern, PatternForm::native);
  if (!translated) return AdjacentPairs::every();
  auto atoms = atom_symbols(translated->atoms);
  if (!atoms) return AdjacentPairs::every();
  StructureParser parser(pattern);
  const auto structure = parser.run();
  if (!structure || parser.characters() != atoms->size()) return AdjacentPairs::every();
  return PairAnalysis(*atoms).run(*structure);
}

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

}  // namespace taviscor::core::heuristics
