#include "tokenizer/byte_level_words.hpp"

#include <array>

#include <oniguruma.h>

#include "tokenizer/unicode.hpp"

namespace taviscor::core::tokenizer {

namespace {

enum class CharClass : unsigned char { space, letter, number, other };

struct Classes {
  bool available = false;
  int letter = -1;  // the engine's character types of \p{L} and \p{N}
  int number = -1;
  std::array<CharClass, 128> ascii{};

  CharClass of(char32_t c) const {
    if (c < 0x80) return ascii[c];
    const OnigEncoding enc = ONIG_ENCODING_UTF8;
    const auto code = static_cast<OnigCodePoint>(c);
    if (ONIGENC_IS_CODE_CTYPE(enc, code, ONIGENC_CTYPE_SPACE)) return CharClass::space;
    if (ONIGENC_IS_CODE_CTYPE(enc, code, static_cast<unsigned int>(letter))) return CharClass::letter;
    if (ONIGENC_IS_CODE_CTYPE(enc, code, static_cast<unsigned int>(number))) return CharClass::number;
    return CharClass::other;
  }
};

const Classes& classes() {
  static const Classes table = [] {
    Classes c;
    const OnigEncoding enc = ONIG_ENCODING_UTF8;
    OnigUChar letter[] = "L";
    OnigUChar number[] = "N";
    c.letter = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, letter, letter + 1);
    c.number = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, number, number + 1);
    c.available = c.letter >= 0 && c.number >= 0;
    if (!c.available) return c;
    for (char32_t b = 0; b < 0x80; ++b) {
      c.ascii[b] = CharClass::other;  // of() reads the table below 0x80
      const auto code = static_cast<OnigCodePoint>(b);
      if (ONIGENC_IS_CODE_CTYPE(enc, code, ONIGENC_CTYPE_SPACE)) {
        c.ascii[b] = CharClass::space;
      } else if (ONIGENC_IS_CODE_CTYPE(enc, code, static_cast<unsigned int>(c.letter))) {
        c.ascii[b] = CharClass::letter;
      } else if (ONIGENC_IS_CODE_CTYPE(enc, code, static_cast<unsigned int>(c.number))) {
        c.ascii[b] = CharClass::number;
      }
    }
    return c;
  }();
  return table;
}

}  // namespace

bool byte_level_scanner_available() { return classes().available; }

void find_byte_level_words(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  const Classes& c = classes();
  const std::size_t n = text.size();
  // The class of the character at `pos`, with `next` set past it.
  auto class_at = [&](std::size_t pos, std::size_t& next) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      next = pos + 1;
      return c.ascii[b];
    }
    next = pos;
    return c.of(next_char(text, next));
  };
  static constexpr std::string_view kContractions[] = {"s", "t", "re", "ve", "m", "ll", "d"};
  std::size_t i = 0;
  while (i < n) {
    // The alternatives in the pattern's order; the first that matches at
    // `i` is the match, and one always does.
    if (text[i] == '\'') {
      std::size_t e = 0;
      for (std::string_view k : kContractions) {
        if (text.substr(i + 1, k.size()) == k) {
          e = i + 1 + k.size();
          break;
        }
      }
      if (e != 0) {
        out.emplace_back(i, e);
        i = e;
        continue;
      }
    }
    std::size_t after = 0;
    const CharClass first = class_at(i, after);
    // " ?\p{L}+", " ?\p{N}+", " ?[^\s\p{L}\p{N}]+": a run of one class,
    // with the one space before it.
    std::size_t run_end = after;
    CharClass run = first;
    if (text[i] == ' ' && after < n) run = class_at(after, run_end);
    if (run != CharClass::space) {
      std::size_t e = run_end;
      for (std::size_t next = 0; e < n && class_at(e, next) == run;) e = next;
      out.emplace_back(i, e);
      i = e;
      continue;
    }
    // "\s+(?!\S)", else "\s+": a run of white space that leaves its last
    // character to a word right after it, unless that is all of it.
    std::size_t e = after;
    std::size_t last = i;
    for (std::size_t next = 0; e < n && class_at(e, next) == CharClass::space;) {
      last = e;
      e = next;
    }
    if (e < n && last > i) e = last;
    out.emplace_back(i, e);
    i = e;
  }
}

}  // namespace taviscor::core::tokenizer
