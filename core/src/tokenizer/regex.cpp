/*
 * Finds the matches of a split pattern as byte ranges, in text order. A Pattern is either a
 * literal, searched with plain find, or a compiled Oniguruma regex; a null `regex_` marks the
 * literal. find_all takes the byte-level scanner when regex() has chosen it and otherwise falls
 * back to find_all_by_engine.
 */
#include "tokenizer/regex.hpp"

#include <mutex>

#include <fmt/format.h>
#include <oniguruma.h>

#include "tokenizer/byte_level_words.hpp"
#include "tokenizer/unicode.hpp"

namespace taviscor::core::tokenizer {

// Owns the compiled regex; it is held through a shared pointer and freed with the last owner.
struct Pattern::Compiled {
  regex_t* reg = nullptr;
  ~Compiled() {
    if (reg != nullptr) onig_free(reg);
  }
};

namespace {
std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info != nullptr ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}
}  // namespace

TokenizerResult<Pattern> Pattern::regex(std::string_view pattern, const JsonPath& at) {
  // The library is set up once, before the first compile, even when several threads get here
  // together.
  static std::once_flag init;
  std::call_once(init, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&compiled->reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    // The destructor frees any non-null `reg`, so a failed compile must leave it null.
    compiled->reg = nullptr;
    return std::unexpected(at.invalid(fmt::format("pattern does not compile: {}", onig_message(rc, &info))));
  }
  Pattern out;
  out.literal_ = std::string(pattern);
  out.regex_ = std::move(compiled);
  // The scanner stands in for exactly one pattern, so the text must be identical.
  out.byte_level_words_ = pattern == kByteLevelPattern && byte_level_scanner_available();
  return out;
}

Pattern Pattern::literal(std::string text) {
  Pattern out;
  out.literal_ = std::move(text);
  return out;
}

TokenizerResult<Pattern> Pattern::parse(const Json& value, const JsonPath& at) {
  if (!value.is_object())
    return std::unexpected(at.invalid("expected {\"String\": ...} or {\"Regex\": ...}"));
  if (const Json* s = optional_member(value, "String")) {
    TAVISCOR_ASSIGN_OR_RETURN(std::string text, as_string(*s, at.at("String")));
    return literal(std::move(text));
  }
  if (const Json* r = optional_member(value, "Regex")) {
    TAVISCOR_ASSIGN_OR_RETURN(std::string text, as_string(*r, at.at("Regex")));
    return regex(text, at.at("Regex"));
  }
  return std::unexpected(at.invalid("expected {\"String\": ...} or {\"Regex\": ...}"));
}

TokenizerResult<std::vector<Match>> Pattern::find_all(std::string_view text) const {
  if (byte_level_words_) {
    std::vector<Match> out;
    find_byte_level_words(text, out);
    return out;
  }
  return find_all_by_engine(text);
}

TokenizerResult<std::vector<Match>> Pattern::TEST_find_all_by_engine(std::string_view text) const {
  return find_all_by_engine(text);
}

TokenizerResult<std::vector<Match>> Pattern::find_all_by_engine(std::string_view text) const {
  std::vector<Match> out;
  if (!regex_) {
    // An empty literal would be found at the same position forever.
    if (literal_.empty()) return out;
    std::size_t pos = 0;
    while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
      out.emplace_back(pos, pos + literal_.size());
      // Continues behind the match, so "aa" in "aaa" gives only (0, 2).
      pos += literal_.size();
    }
    return out;
  }
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // The search starts at `pos` but is given the whole text, so lookbehind can see what comes
    // before.
    const int rc = onig_search(regex_->reg, begin, end, begin + pos, end, region, ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) {
      onig_region_free(region, 1);
      return std::unexpected(
          TokenizerError{TokenizerErrorKind::encode, "", "",
                         fmt::format("split pattern failed: {}", onig_message(rc, nullptr))});
    }
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (e > s) {
      out.emplace_back(s, e);
      pos = e;
    } else {
      // An empty match: step over one character.
      if (s >= text.size()) break;
      // Without this step the same empty match would come back endlessly. For `a*` on "baa", the
      // empty match at 0 moves `pos` to 1, where (1, 3) is found.
      pos = s + common::utf8_sequence_length(static_cast<unsigned char>(text[s]));
    }
  }
  onig_region_free(region, 1);
  return out;
}

}  // namespace taviscor::core::tokenizer
