/*
 * Rewrites a rule pattern into a form Oniguruma reads the same way, compiles it once per object,
 * and then searches UTF-8 text with it. All reported positions are byte offsets into the text
 * given.
 */
#include "support/reference_scanner.hpp"

#include <oniguruma.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core::testing {
namespace {

// Every constructor calls this, and call_once keeps the library setup to a single run even when
// threads build patterns together.
void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// The rules' "$" (without the multi-line flag) is the very end of the text;
// Oniguruma's Perl "$" also matches before a final line feed. And the rules'
// word characters are the shared Unicode class, where Oniguruma's own differ
// (it counts other numbers such as "¼" and leaves out the join controls), so
// \w, \W and \b are spelled out with that class.
std::string reference_form(std::string_view pattern) {
  const bool multiline =
      pattern.find("(?im)") != std::string_view::npos || pattern.find("(?m") != std::string_view::npos;
  const std::string word = "[" + std::string(common::kWordClassBody) + "]";
  // True between a word and a non-word character in either order. The negative lookarounds also
  // succeed at the text's ends, so a word touching an end still has its boundary there.
  const std::string boundary = "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escape is consumed as a pair, so "\$" stays a literal dollar and "\[" does not open a
    // class.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 'w') {
        // Inside a class the brackets are already there, so only the body goes in: "[\w.]" gains
        // no nested class.
        out += in_class ? std::string(common::kWordClassBody) : word;
      } else if (e == 'W' && !in_class) {
        out += "[^" + std::string(common::kWordClassBody) + "]";
      } else if (e == 'b' && !in_class) {
        out += boundary;
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    if (c == '$' && !in_class && !multiline) {
      out += "\\z";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

ReferencePattern::ReferencePattern(std::string_view pattern) : regex_(nullptr) {
  initialize_once();
  const std::string text = reference_form(pattern);
  OnigCompileInfo info{};
  info.num_of_elements = 5;
  info.pattern_enc = ONIG_ENCODING_UTF8;
  info.target_enc = ONIG_ENCODING_UTF8;
  info.syntax = ONIG_SYNTAX_PERL;
  // Keeps plain groups capturing even when the pattern also has named ones.
  info.option = ONIG_OPTION_CAPTURE_GROUP;
  info.case_fold_flag = 0;  // simple case folding: no "ß" = "ss"
  OnigRegex regex = nullptr;
  OnigErrorInfo error{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const int status = onig_new_deluxe(&regex, begin, begin + text.size(), &info, &error);
  if (status != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, status, &error);
    std::fprintf(stderr, "reference pattern does not compile: %s: %s\n", text.c_str(),
                 reinterpret_cast<char*>(message));
    std::abort();
  }
  regex_ = regex;
}

ReferencePattern::~ReferencePattern() { onig_free(static_cast<OnigRegex>(regex_)); }

std::vector<Span> ReferencePattern::find_all(std::string_view text) const {
  std::vector<Span> out;
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  OnigRegion* region = onig_region_new();
  std::size_t from = 0;
  // The bound includes text.size(), so an empty match at the very end, or in an empty text, is
  // still found.
  while (from <= text.size()) {
    // The search starts at from but is given the whole text, so lookbehinds, including those in
    // the boundary form, see the characters before it.
    const int found =
        onig_search(static_cast<OnigRegex>(regex_), begin, end, begin + from, end, region, ONIG_OPTION_NONE);
    if (found < 0) break;
    const auto start = static_cast<std::size_t>(region->beg[0]);
    const auto stop = static_cast<std::size_t>(region->end[0]);
    out.emplace_back(start, stop);
    if (stop > start) {
      from = stop;
    } else {
      // An empty match must still advance, or the loop would find it forever. The step covers a
      // whole character: after an empty match at 0 before "é", next goes from 1 to 2.
      std::size_t next = stop + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      from = next;
    }
  }
  // The 1 frees the region itself as well as its offset arrays.
  onig_region_free(region, 1);
  return out;
}

bool ReferencePattern::matches(std::string_view text) const {
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  // Succeeds on a match anywhere in the text; no region is passed because the position is not
  // needed.
  return onig_search(static_cast<OnigRegex>(regex_), begin, end, begin, end, nullptr, ONIG_OPTION_NONE) >= 0;
}

}  // namespace taviscor::core::testing
