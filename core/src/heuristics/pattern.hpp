#pragma once

// Rule patterns on RE2.
//
// The rules are written for a Unicode-aware dialect: \d \w \s are Unicode
// classes and \b is a Unicode word boundary. RE2 (kept for its linear time on
// hostile text) has Unicode classes but only an ASCII \b, and no look-around
// to build a Unicode one. So each pattern is translated once, when its table
// is compiled, into two RE2 forms:
//
// - native: classes spelled as Unicode classes, \b left as RE2's \b. Exact on
//   ASCII text, where both boundaries agree, and on any text for a pattern
//   without \b.
// - marked: for a pattern with \b, run over a copy of the text that starts
//   with a start byte and has a marker (a line feed) at every Unicode word
//   boundary; the text's own line feeds and its U+0001 to U+0003 become
//   stand-ins. \b becomes RE2's multi-line "^", which is true right after a
//   marker and consumes nothing, so any number of \b may meet at one
//   position. Every other atom takes the marker after it, if any, and never
//   matches one itself. Match offsets are mapped back to the original text,
//   so a span is what the rule means. Multi-line anchors cannot share a
//   pattern with \b in this form (the markers would be their line ends).
//
// A text made only of ASCII takes the native form; any other text with a
// pattern that has \b takes the marked form. The tests check both forms
// against a backtracking engine with a real Unicode \b.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "heuristics/boundary_text.hpp"
#include "heuristics/pattern_analysis.hpp"
#include "heuristics/pattern_translation.hpp"
#include "taviscor/core/error.hpp"

namespace taviscor::core::heuristics {

// Memory budgets of the compiled patterns (RE2's max_mem).
struct PatternLimits {
  std::int64_t pattern_max_mem = 8 << 20;  // per pattern and form
  // Per pattern set and form. Long texts dense with near matches make the
  // sets' DFAs build many states; a budget that runs out sends every text
  // through the single patterns, so it is sized for texts of many MiB. It is
  // an upper bound: states are made only as texts need them.
  std::int64_t set_max_mem = std::int64_t{256} << 20;
  // Makes every set answer "out of memory", as its DFA does when its budget
  // cannot hold the states a text needs (tests).
  bool TEST_set_out_of_memory = false;
  // A set whose patterns allow it reads a longer text for the candidates of
  // its walks in windows of about this many bytes at once.
  std::size_t first_pass_window_bytes = 128 << 10;
};

// One compiled rule pattern. Immutable; matching is thread-safe.
class RulePattern {
 public:
  // Fails with the rule's id and RE2's message when a form does not compile.
  [[nodiscard]] static std::expected<RulePattern, Error> compile(std::string_view id,
                                                                 std::string_view pattern,
                                                                 const PatternLimits& limits = {});

  // True when the pattern matches anywhere in the text.
  [[nodiscard]] bool matches(const ScanText& text) const;

  // Calls on_match(start, end) with the original byte offsets of every
  // non-overlapping match, left to right.
  template <typename OnMatch>
  void for_each_match(const ScanText& text, OnMatch&& on_match) const;

  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

  // The matches for_each_match gives, in its order. A pattern whose matches
  // have a bounded length, or with two characters that never stand next to
  // each other in a match, is walked in pieces of about `piece_bytes` at
  // once on a longer text (see all_matches in pattern.cpp for why that is
  // exact).
  [[nodiscard]] Spans all_matches(const ScanText& text, std::size_t piece_bytes) const;

  [[nodiscard]] bool has_boundary() const { return marked_ != nullptr; }
  // True when all_matches can walk the pattern in pieces.
  [[nodiscard]] bool walks_in_pieces() const { return max_native_bytes_.has_value() || pairs_ != nullptr; }
  // The longest match in bytes of the text; nullopt when unbounded.
  [[nodiscard]] std::optional<std::size_t> longest_match_bytes() const { return max_native_bytes_; }
  // For an unbounded pattern: its adjacent pairs when some pair is in no
  // match, else null.
  [[nodiscard]] const std::shared_ptr<const AdjacentPairs>& pairs() const { return pairs_; }

 private:
  // One match in the searched form's text: its span and the position the
  // walk searches from next (one character on after an empty match).
  struct FormMatch {
    std::size_t start;
    std::size_t end;
    std::size_t next;
  };
  // The leftmost match that starts at or after `from` and ends by `limit`,
  // in the form's text (the marked copy when `marked` is given).
  [[nodiscard]] std::optional<FormMatch> next_in_form(const BoundaryText* marked, std::string_view subject,
                                                      std::size_t from, std::size_t limit) const;
  [[nodiscard]] const RE2& form_of(const BoundaryText* marked) const { return marked ? *marked_ : *native_; }

  std::shared_ptr<const RE2> native_;
  std::shared_ptr<const RE2> marked_;  // null without \b
  // The longest match, in bytes of the original text and of the marked copy.
  std::optional<std::size_t> max_native_bytes_;
  std::optional<std::size_t> max_marked_bytes_;
  // Without a longest match: the characters that stand next to each other
  // in its matches; a piece ends between two that never do. Null when every
  // pair is possible.
  std::shared_ptr<const AdjacentPairs> pairs_;
};

template <typename OnMatch>
void RulePattern::for_each_match(const ScanText& text, OnMatch&& on_match) const {
  std::size_t from = 0;
  if (marked_ == nullptr || text.ascii()) {
    const std::string_view subject = text.original();
    while (auto found = next_in_form(nullptr, subject, from, subject.size())) {
      from = found->next;
      on_match(found->start, found->end);
    }
  } else {
    const BoundaryText& marked = text.marked();
    const std::string_view subject = marked.text();
    while (auto found = next_in_form(&marked, subject, from, subject.size())) {
      from = found->next;
      on_match(marked.original_offset(found->start), marked.original_offset(found->end));
    }
  }
}

// Whether any of several patterns matches, in one pass: an RE2::Set per form,
// and the single patterns as the fallback when a set runs out of memory.
class PatternSet {
 public:
  struct Entry {
    std::string_view id;
    std::string_view pattern;
  };

  // Fails with the rule's id when a pattern does not compile, or when a set
  // cannot be built.
  [[nodiscard]] static std::expected<PatternSet, Error> compile(std::span<const Entry> entries,
                                                                const PatternLimits& limits = {});

  enum class SetAnswer { match, no_match, exhausted };

  // The answers below start with a first pass over the original text: the
  // native set on ASCII text, else the relaxed one. `first_pass`, when given,
  // is the list of entry indices that pass names (from a CombinedSet), and
  // the set does not run it again.

  // True when some pattern matches anywhere in the text.
  [[nodiscard]] bool any_match(const ScanText& text, const std::vector<int>* first_pass = nullptr) const;

  // The indices, ascending, of the patterns that match somewhere in the text,
  // and perhaps of a few that do not, for the caller to walk (a walk finds a
  // pattern's matches, or none); every index when the set runs out of memory.
  // On text that is not only ASCII the patterns with \b that the first pass
  // names are listed unconfirmed, and a long text read in windows may name
  // more than the one pass would (see candidates_pass in pattern_set.cpp).
  [[nodiscard]] std::vector<int> candidates(const ScanText& text,
                                            const std::vector<int>* first_pass = nullptr) const;

  // True when the candidates' first pass reads a longer text in windows.
  [[nodiscard]] bool windows_candidates() const { return windowed_; }

  // The compiled single patterns, in entry order.
  [[nodiscard]] std::span<const RulePattern> patterns() const { return patterns_; }

  // The RE2 texts of the first pass, in entry order: native, and relaxed (the
  // same as native for a pattern without \b).
  [[nodiscard]] std::span<const std::string> native_texts() const { return native_texts_; }
  [[nodiscard]] std::span<const std::string> relaxed_texts() const { return relaxed_texts_; }
  [[nodiscard]] bool any_boundary() const { return relaxed_set_ != nullptr; }

  // The set's own answer, without the fallback (for tests).
  [[nodiscard]] SetAnswer TEST_set_answer(const ScanText& text,
                                          const std::vector<int>* first_pass = nullptr) const {
    return set_answer(text, nullptr, first_pass);
  }

 private:
  // One first pass of `set` over `text` (the marked copy when `marked`) for
  // the candidates of the walks: in windows at once where the patterns allow
  // it (a superset then, see pattern_set.cpp), else in one pass.
  [[nodiscard]] SetAnswer candidates_pass(const RE2::Set& set, std::string_view text, bool marked,
                                          std::vector<int>* found) const;

  [[nodiscard]] SetAnswer set_answer(const ScanText& text, std::vector<int>* matched,
                                     const std::vector<int>* first_pass) const;

  std::vector<RulePattern> patterns_;
  std::vector<std::string> native_texts_;
  std::vector<std::string> relaxed_texts_;
  bool force_out_of_memory_ = false;
  // Every pattern in native form, for text made only of ASCII.
  std::shared_ptr<const RE2::Set> native_set_;
  // For other text: every pattern over the text, those with \b relaxed. Its
  // answer is exact for the patterns without \b; the others it names are
  // confirmed over the marked copy (by the marked set, or by their walks).
  // Null when no pattern has \b.
  std::shared_ptr<const RE2::Set> relaxed_set_;
  std::vector<bool> has_boundary_;  // per entry
  // The patterns with \b in marked form, for the marked copy, with their
  // entry indices: asked whether any matches only when the relaxed set names
  // one of them and no other.
  std::shared_ptr<const RE2::Set> marked_set_;
  std::vector<int> marked_members_;
  // Windows for the candidates' first pass: the pairs any unbounded pattern
  // allows (a window ends between two characters none of them holds side by
  // side), and how far a bounded pattern's match may reach past a window's
  // end. Off when some unbounded pattern is bounded in neither way, and has
  // no pair that is in no match.
  bool windowed_ = false;
  std::size_t window_bytes_ = 0;
  std::size_t window_overlap_ = 0;
  AdjacentPairs window_pairs_;
  // The most solid bytes (solid_byte) in a match of a pattern that has no
  // longest match but holds at most so many of them (white space runs
  // without bound); a window's set reads past its end until one more.
  std::optional<std::size_t> window_solid_;
};

// The first passes of several pattern sets in one pass: all their patterns
// in one RE2::Set per form, so that a text is read once instead of once per
// set. Each set then finishes its answer from its share (PatternSet's
// `first_pass`), which is exactly what its own first pass would have named.
class CombinedSet {
 public:
  // Fails when a set cannot be built within its budget (the members then run
  // their own first passes).
  [[nodiscard]] static std::expected<CombinedSet, Error> compile(std::span<const PatternSet* const> members,
                                                                 const PatternLimits& limits = {});

  // Per member, in member order, the entry indices its first pass names;
  // nullopt when the set runs out of memory.
  [[nodiscard]] std::optional<std::vector<std::vector<int>>> first_passes(const ScanText& text) const;

 private:
  struct Owner {
    std::size_t member;
    int entry;
  };
  std::size_t members_ = 0;
  std::vector<Owner> owners_;  // per pattern of the sets
  bool force_out_of_memory_ = false;
  std::shared_ptr<const RE2::Set> native_set_;
  std::shared_ptr<const RE2::Set> relaxed_set_;  // null when no member has \b
};

}  // namespace taviscor::core::heuristics
