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

std::optional<RulePattern::FormMatch> RulePattern::next_in_form(const BoundaryText* marked,
                                                                std::string_view subject, std::size_t from,
                                                                std::size_t limit) const {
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
  // Pieces are walked at once to spread a walk over threads; on one they
  // would only add their own ends' searches to the one walk.
  const bool one_thread = tbb::this_task_arena::max_concurrency() == 1;
  if (!one_thread && subject.size() > piece_bytes && (bound || pairs_ != nullptr)) {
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

}  // namespace taviscor::core::heuristics
