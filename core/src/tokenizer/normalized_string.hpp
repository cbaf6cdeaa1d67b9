#pragma once

// A text being normalized, with an alignment from every byte of the
// normalized text back to the byte range of the original character it came
// from. Every transformation builds a new string in one pass, so alignment
// stays linear in the text size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/unicode.hpp"

namespace taviscor::core::tokenizer {

// Half-open byte range [start, end) in the original text.
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

class NormalizedString {
 public:
  NormalizedString() = default;
  // `text` is the original piece starting at byte `base` of the whole input.
  static NormalizedString from_original(std::string_view text, std::size_t base);

  const std::string& text() const { return text_; }
  // For byte-for-byte rewrites that keep every character's length.
  std::string& text_mutable() { return text_; }
  const std::vector<Span>& alignment() const { return align_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  // Original range of normalized bytes [a, b); `b` > `a`.
  Span original(std::size_t a, std::size_t b) const { return {align_[a].start, align_[b - 1].end}; }
  // The normalized bytes [a, b) with their alignment.
  NormalizedString slice(std::size_t a, std::size_t b) const;

 private:
  friend class NormalizedBuilder;
  std::string text_;
  std::vector<Span> align_;  // one entry per byte of text_
};

// Builds a normalized string character by character. Every byte of a pushed
// character gets the same original span.
class NormalizedBuilder {
 public:
  explicit NormalizedBuilder(std::size_t reserve = 0);
  void push(char32_t c, Span span) {
    const std::size_t before = out_.text_.size();
    common::append_utf8(out_.text_, c);
    out_.align_.insert(out_.align_.end(), out_.text_.size() - before, span);
  }
  void push_utf8(std::string_view ch, Span span) {
    if (ch.size() == 1) {
      out_.text_.push_back(ch[0]);
      out_.align_.push_back(span);
      return;
    }
    out_.text_.append(ch);
    out_.align_.insert(out_.align_.end(), ch.size(), span);
  }
  void append(const NormalizedString& s) {
    out_.text_.append(s.text_);
    out_.align_.insert(out_.align_.end(), s.align_.begin(), s.align_.end());
  }
  // The bytes [a, b) of `s` with their alignment.
  void append(const NormalizedString& s, std::size_t a, std::size_t b) {
    out_.text_.append(s.text_, a, b - a);
    out_.align_.insert(out_.align_.end(), s.align_.begin() + static_cast<std::ptrdiff_t>(a),
                       s.align_.begin() + static_cast<std::ptrdiff_t>(b));
  }
  // Emits `replacement` for a group of original characters. With `leading`,
  // output character k takes the span of group character k (the last one for
  // the surplus); with `trailing` a shorter replacement takes the spans of the
  // last group characters (the first ones count as removed).
  enum class GroupAlign { leading, trailing };
  void push_group(std::span<const Span> group, std::string_view replacement, GroupAlign how);
  NormalizedString finish() &&;

 private:
  NormalizedString out_;
};

// Calls fn(c, byte_offset, byte_length, span) for every character.
template <typename Fn>
void for_each_char(const NormalizedString& s, Fn&& fn);

}  // namespace taviscor::core::tokenizer

#include "tokenizer/unicode.hpp"

namespace taviscor::core::tokenizer {
template <typename Fn>
void for_each_char(const NormalizedString& s, Fn&& fn) {
  const std::string& t = s.text();
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t start = pos;
    const char32_t c = next_char(t, pos);
    fn(c, start, pos - start, s.alignment()[start]);
  }
}
}  // namespace taviscor::core::tokenizer
