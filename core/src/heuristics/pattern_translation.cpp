#include "heuristics/pattern_translation.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "heuristics/boundary_text.hpp"
#include "taviscor/common/unicode.hpp"

namespace taviscor::core::heuristics {

namespace {

constexpr std::string_view kDigitClass = R"(\p{Nd})";

// How the marked copy (boundary_text.hpp) is spelled in RE2: a marker is a
// line feed, so that RE2's multi-line "^" (true right after one) tests a
// boundary without consuming anything, and any number of \b may meet at one
// position.
constexpr std::string_view kMarkerRe = R"(\n)";
constexpr std::string_view kBoundaryRe = "(?m:^)";
// The line feed's stand-in; patterns name it for "\n".
constexpr std::string_view kLineFeedRe = R"(\x01)";
// The start byte; only the start-of-text anchor consumes it.
constexpr std::string_view kStartRe = R"(\x03)";

// Control characters other than the usual white space are refused in
// patterns, so that no pattern can tell the marker's stand-in from the
// character it replaces.
bool refused_control(char32_t cp) {
  return cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\v' && cp != '\f' && cp != '\r';
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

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
    // The class escapes: the lower-case letter matches the Unicode class,
    // the upper-case one everything else.
    static constexpr std::pair<char, std::string_view> kClassEscapes[] = {
        {'d', kDigitClass}, {'w', common::kWordClassBody}, {'s', common::kWhiteSpaceClassBody}};
    for (const auto& [letter, body] : kClassEscapes) {
      if (e == letter || e == letter - 'a' + 'A') {
        atom(e == letter ? positive(body) : negated(body));
        return {};
      }
    }
    switch (e) {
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

}  // namespace

std::expected<Translation, Error> translate(std::string_view pattern, PatternForm form) {
  return Translator(pattern, form).run();
}

RE2::Options re2_options(std::int64_t max_mem) {
  RE2::Options options;
  options.set_log_errors(false);  // the engine writes no log lines
  options.set_never_capture(true);
  options.set_max_mem(max_mem);
  return options;
}

std::expected<std::shared_ptr<const RE2>, Error> compile_form(std::string_view id, std::string_view pattern,
                                                              PatternForm form, std::int64_t max_mem) {
  auto translated = translate(pattern, form);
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

std::expected<std::string, Error> translate_pattern(std::string_view pattern, PatternForm form) {
  auto translated = Translator(pattern, form).run();
  if (!translated) return std::unexpected(std::move(translated).error());
  return std::move(translated->re2);
}

bool has_word_boundary(std::string_view pattern) {
  auto translated = Translator(pattern, PatternForm::native).run();
  return translated && translated->boundary;
}

}  // namespace taviscor::core::heuristics
