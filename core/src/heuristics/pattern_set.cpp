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
#include <initializer_list>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core::heuristics {

namespace {

struct SetMember {
  std::string_view id;  // empty: the set does not know its rules' names
  const std::string* text;
};

// One RE2::Set over the members' RE2 texts; `what` names it in errors.
std::expected<std::shared_ptr<const RE2::Set>, Error> compile_set(const std::vector<SetMember>& members,
                                                                  std::int64_t max_mem,
                                                                  std::string_view what) {
  auto set = std::make_shared<RE2::Set>(re2_options(max_mem), RE2::UNANCHORED);
  for (const auto& member : members) {
    std::string error;
    if (set->Add(*member.text, &error) < 0) {
      return std::unexpected(Error{
          member.id.empty() ? fmt::format("{} does not compile: {}", what, error)
                            : fmt::format("rule {} does not compile in the {}: {}", member.id, what, error),
          nullptr});
    }
  }
  if (!set->Compile()) {
    return std::unexpected(Error{fmt::format("{} does not compile within its memory budget", what), nullptr});
  }
  return std::shared_ptr<const RE2::Set>(std::move(set));
}

using CompiledSet = std::shared_ptr<const RE2::Set>;

// Compiles each of `forms` with `build` into its slot, in order; the first
// failure stops it.
template <typename Build>
std::expected<void, Error> compile_forms(const Build& build,
                                         std::initializer_list<std::pair<PatternForm, CompiledSet*>> forms) {
  for (const auto& [form, slot] : forms) {
    auto set = build(form);
    if (!set) return std::unexpected(std::move(set).error());
    *slot = std::move(*set);
  }
  return {};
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
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const RulePattern& pattern = out.patterns_[k];
    if (const auto bound = pattern.longest_match_bytes()) {
      out.window_overlap_ = std::max(out.window_overlap_, *bound);
    } else if (const auto solid = max_solid_characters(entries[k].pattern)) {
      out.window_solid_ = std::max(out.window_solid_.value_or(0), *solid);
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
  auto compiled = any_boundary ? compile_forms(build, {{PatternForm::native, &out.native_set_},
                                                       {PatternForm::relaxed, &out.relaxed_set_},
                                                       {PatternForm::marked, &out.marked_set_}})
                               : compile_forms(build, {{PatternForm::native, &out.native_set_}});
  if (!compiled) return std::unexpected(std::move(compiled).error());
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

// Where a window's set stops reading, from the end of the window: past as
// many solid bytes (solid_byte) as a match of a pattern bounded that way
// holds, and one more; nullopt when that lies further than `reach`.
std::optional<std::size_t> solid_reach(std::string_view text, std::size_t end, std::size_t solid,
                                       std::size_t reach) {
  std::size_t seen = 0;
  const std::size_t last = std::min(text.size(), end + reach);
  for (std::size_t q = end; q < last; ++q) {
    if (solid_byte(static_cast<unsigned char>(text[q])) && ++seen > solid) return q + 1;
  }
  if (last == text.size()) return text.size();
  return std::nullopt;
}

}  // namespace

// The candidates' first pass in windows: each window ends where no match of
// an unbounded pattern runs across, and its set reads on past that end as
// far as a bounded pattern's longest match, and one byte more on both sides
// (so that \b at a match's ends sees the text's own characters). A pattern
// whose matches hold at most so many solid bytes (the rest white space in
// runs of any length) is read past the end until one solid byte more: a
// match that starts before the end ends at that byte at the latest. Every match
// that starts in a window then lies in what its set reads, with the same
// characters around it, so the set names its pattern: the windows together
// name every pattern the one pass names. They may name more (a window's own
// ends count as the text's start and end for ^ and $), which only costs a
// walk that finds nothing; this is why only the candidates take windows.
// The same holds for the marked set over the marked copy, with the longest
// match in bytes of the copy, window ends that skip its markers as the
// walks' pieces do, and the byte before a window (a marker there is the
// boundary at the window's first character): a marker is no solid byte,
// and only the copy's first window holds its start byte.
PatternSet::SetAnswer PatternSet::candidates_pass(const RE2::Set& set, std::string_view text, bool marked,
                                                  std::vector<int>* found) const {
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  if (windowed_ && text.size() > window_bytes_) {
    for (std::size_t begin = 0; begin < text.size();) {
      // A text with no place to end a window near where one should end is
      // not looked through further: the rest is one window.
      const std::size_t search_end = std::min(text.size(), begin + 2 * window_bytes_ + kWindowEndSearchBytes);
      const std::size_t end =
          begin + window_bytes_ < text.size()
              ? split_point_from(text.substr(0, search_end), marked, begin + window_bytes_, window_pairs_)
              : text.size();
      const bool last = end >= search_end;
      windows.emplace_back(begin, last ? text.size() : end);
      if (last) break;
      begin = end;
    }
  }
  if (windows.size() < 2) return run_set(set, text, found);
  // What each window's set reads: as far past its end as a bounded match
  // reaches, and as a match bounded in solid bytes does (a text with no end
  // to that near a window's end is read in one pass).
  // The copy adds at most one marker after every character and the start
  // byte before them.
  const std::size_t overlap = marked ? 2 * window_overlap_ + 2 : window_overlap_;
  std::vector<std::size_t> reads_to(windows.size());
  for (std::size_t k = 0; k < windows.size(); ++k) {
    reads_to[k] = std::min(text.size(), windows[k].second + overlap + 1);
    if (window_solid_) {
      const auto reach = solid_reach(text, windows[k].second, *window_solid_, window_bytes_);
      if (!reach) return run_set(set, text, found);
      reads_to[k] = std::max(reads_to[k], *reach);
    }
  }
  std::vector<std::vector<int>> named(windows.size());
  std::vector<SetAnswer> answers(windows.size());
  // Isolated: while this thread waits for the windows it takes up only
  // windows, not another pipeline's walk that would hold it long after they
  // are done (the walks of these candidates wait for it).
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, windows.size(), [&](std::size_t k) {
      const std::size_t from = windows[k].first > 0 ? windows[k].first - 1 : 0;
      answers[k] = run_set(set, text.substr(from, reads_to[k] - from), &named[k]);
    });
  });
  if (std::find(answers.begin(), answers.end(), SetAnswer::exhausted) != answers.end())
    return SetAnswer::exhausted;
  const std::size_t before = found->size();
  for (const auto& window : named) found->insert(found->end(), window.begin(), window.end());
  std::sort(found->begin() + static_cast<std::ptrdiff_t>(before), found->end());
  found->erase(std::unique(found->begin() + static_cast<std::ptrdiff_t>(before), found->end()), found->end());
  return found->size() > before ? SetAnswer::match : SetAnswer::no_match;
}

namespace {

// Patterns with \b that a first pass over text that is not only ASCII names
// are confirmed by the marked set before their walks from this many on.
constexpr std::size_t kConfirmInOnePass = 2;

}  // namespace

PatternSet::SetAnswer PatternSet::set_answer(const ScanText& text, std::vector<int>* matched,
                                             const std::vector<int>* first_pass) const {
  if (force_out_of_memory_) return SetAnswer::exhausted;
  // The first pass is exact on ASCII text and for a set without \b.
  const bool exact = relaxed_set_ == nullptr || text.ascii();
  std::vector<int> own;
  const std::vector<int>* found = first_pass;
  if (found == nullptr) {
    if (exact) {
      return matched != nullptr ? candidates_pass(*native_set_, text.original(), false, matched)
                                : run_set(*native_set_, text.original(), nullptr);
    }
    const SetAnswer relaxed = matched != nullptr
                                  ? candidates_pass(*relaxed_set_, text.original(), false, &own)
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
    // Candidates are asked for to walk them, and the walk of a pattern over
    // the marked copy confirms it in the pass that finds its matches. But
    // each walk reads the whole copy, so with several to confirm one pass of
    // the marked set costs less than the walks of those that find nothing:
    // on one thread in one pass, on several in windows at once (a superset,
    // as the relaxed pass's windows are), so that it does not read the whole
    // copy alone while the walks wait.
    std::vector<int> confirmed;
    const auto confirm = [&] {
      const std::string_view copy = text.marked().text();
      return tbb::this_task_arena::max_concurrency() == 1
                 ? run_set(*marked_set_, copy, &confirmed)
                 : candidates_pass(*marked_set_, copy, true, &confirmed);
    };
    if (boundary_candidates >= kConfirmInOnePass && confirm() != SetAnswer::exhausted) {
      // The marked set names its members by their place among them.
      for (int& member : confirmed) member = marked_members_[static_cast<std::size_t>(member)];
      std::sort(confirmed.begin(), confirmed.end());
      boundary_candidates = 0;
      for (const int k : *found) {
        if (has_boundary_[static_cast<std::size_t>(k)] &&
            std::binary_search(confirmed.begin(), confirmed.end(), k)) {
          matched->push_back(k);
          ++boundary_candidates;
        }
      }
    } else {
      for (const int k : *found) {
        if (has_boundary_[static_cast<std::size_t>(k)]) matched->push_back(k);
      }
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
      for (const auto& text :
           form == PatternForm::native ? member->native_texts() : member->relaxed_texts()) {
        texts.push_back({{}, &text});
      }
    }
    return compile_set(texts, limits.set_max_mem, "combined rule set");
  };
  auto compiled = any_boundary ? compile_forms(build, {{PatternForm::native, &out.native_set_},
                                                       {PatternForm::relaxed, &out.relaxed_set_}})
                               : compile_forms(build, {{PatternForm::native, &out.native_set_}});
  if (!compiled) return std::unexpected(std::move(compiled).error());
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
