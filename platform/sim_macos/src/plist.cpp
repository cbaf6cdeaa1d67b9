// The XML form of property lists, as launchctl and plutil read them.

#include <charconv>

#include "sim.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/unicode.hpp"

namespace taviscor::sim_macos {

namespace {

// A recursive descent reader with pos_ as its only cursor. The consume functions move pos_ only
// when they match, so alternatives can be tried one after another at the same place. Failure
// travels up as nullopt, with the message in error. Only a view is held, so the text must outlive
// the reader.
class PlistReader {
 public:
  explicit PlistReader(std::string_view text) : text_(text) {}

  std::optional<Json> document(std::string& error) {
    skip_misc();
    if (!consume_tag_open("plist")) return fail(error, "missing <plist>");
    skip_misc();
    auto value = read_value(error, 0);
    if (!value) return std::nullopt;
    skip_misc();
    if (!consume("</plist>")) return fail(error, "missing </plist>");
    skip_misc();
    if (pos_ != text_.size()) return fail(error, "text after </plist>");
    return value;
  }

 private:
  // Keeps a message that is already there, so the failure nearest the cause is the one reported.
  // The string must therefore be empty at the start.
  std::optional<Json> fail(std::string& error, std::string_view what) {
    if (error.empty()) error = std::string(what) + " at line " + std::to_string(line());
    return std::nullopt;
  }

  // Counts from the beginning on each call, which is cheap enough because it runs only when a
  // message is made.
  int line() const {
    int n = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) n += text_[i] == '\n';
    return n;
  }

  void skip_space() {
    while (pos_ < text_.size() && common::is_ascii_space(text_[pos_])) ++pos_;
  }

  // White space, the XML declaration, the document type and comments.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (text_.substr(pos_).starts_with("<?")) {
        pos_ = skip_past("?>");
      } else if (text_.substr(pos_).starts_with("<!--")) {
        pos_ = skip_past("-->");
      } else if (text_.substr(pos_).starts_with("<!DOCTYPE")) {
        pos_ = skip_past(">");
      } else {
        return;
      }
    }
  }

  // Without an end marker the cursor goes to the end of the text. The loop in skip_misc then
  // stops, and the caller fails on the tag it misses.
  std::size_t skip_past(std::string_view end) const {
    const auto at = text_.find(end, pos_);
    return at == std::string_view::npos ? text_.size() : at + end.size();
  }

  bool consume(std::string_view token) {
    if (!text_.substr(pos_).starts_with(token)) return false;
    pos_ += token.size();
    return true;
  }

  // "<name" with optional attributes and ">".
  bool consume_tag_open(std::string_view name) {
    const std::size_t start = pos_;
    if (!consume("<") || !consume(name)) {
      pos_ = start;
      return false;
    }
    // The name has to end here, so asking for dict does not match <dictionary>. A slash right
    // after the name is refused as well.
    if (pos_ < text_.size() && text_[pos_] != '>' && !common::is_ascii_space(text_[pos_])) {
      pos_ = start;
      return false;
    }
    const auto close = text_.find('>', pos_);
    if (close == std::string_view::npos) {
      pos_ = start;
      return false;
    }
    pos_ = close + 1;
    return true;
  }

  // Finds the end tag first, then decodes the text before it: "a &lt; b" gives "a < b", with white
  // space kept. The cursor is already past the end tag when an entity proves bad, so the reported
  // line is that of the end tag.
  std::optional<std::string> read_text_until(std::string_view end, std::string& error) {
    const auto at = text_.find(end, pos_);
    if (at == std::string_view::npos) {
      fail(error, "missing " + std::string(end));
      return std::nullopt;
    }
    std::string raw(text_.substr(pos_, at - pos_));
    pos_ = at + end.size();
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '<') {
        fail(error, "unexpected tag inside text");
        return std::nullopt;
      }
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const auto semi = raw.find(';', i);
      if (semi == std::string::npos) {
        fail(error, "unterminated entity");
        return std::nullopt;
      }
      // The part between & and ;. For "&amp;" at i = 0, semi is 4 and the entity is the three
      // characters from index 1.
      const std::string_view entity = std::string_view(raw).substr(i + 1, semi - i - 1);
      if (entity == "lt")
        out += '<';
      else if (entity == "gt")
        out += '>';
      else if (entity == "amp")
        out += '&';
      else if (entity == "quot")
        out += '"';
      else if (entity == "apos")
        out += '\'';
      else if (entity.starts_with("#")) {
        unsigned code = 0;
        // Both "&#x41;" and "&#65;" give code 65, the letter A. The digits must be used up
        // entirely, so "&#6z;" is refused.
        const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        auto [end_ptr, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        if (ec != std::errc() || end_ptr != digits.data() + digits.size() || code == 0 || code > 0x10FFFF) {
          fail(error, "bad character reference");
          return std::nullopt;
        }
        common::append_utf8(out, static_cast<char32_t>(code));
      } else {
        fail(error, "unknown entity");
        return std::nullopt;
      }
      // Stops on the semicolon, and the loop's own increment steps past it. Decoded text is not
      // scanned again, so "&amp;lt;" gives "&lt;".
      i = semi;
    }
    return out;
  }

  std::optional<Json> read_value(std::string& error, int depth) {
    // Every array or dict level recurses, so this bounds the stack. The outermost value has depth
    // 0, and one at depth 65 is refused.
    if (depth > 64) return fail(error, "nesting too deep");
    skip_misc();
    // These forms are matched as literals because consume_tag_open refuses a slash directly after
    // the name.
    if (consume("<true/>")) return Json(true);
    if (consume("<false/>")) return Json(false);
    if (consume("<string/>")) return Json("");
    if (consume("<dict/>")) return Json::object();
    if (consume("<array/>")) return Json::array();
    // Dates and data come back as plain strings, the data still encoded as written, so a caller
    // cannot tell them from a string element.
    for (std::string_view tag : {"string", "date", "data"}) {
      if (consume_tag_open(tag)) {
        auto text = read_text_until("</" + std::string(tag) + ">", error);
        if (!text) return std::nullopt;
        return Json(*text);
      }
    }
    if (consume_tag_open("integer")) {
      auto text = read_text_until("</integer>", error);
      if (!text) return std::nullopt;
      long long value = 0;
      // Nothing is trimmed: "-5" is read, while " 5", "+5" and "5x" are refused.
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (ec != std::errc() || end != text->data() + text->size()) return fail(error, "bad integer");
      return Json(value);
    }
    if (consume_tag_open("real")) {
      auto text = read_text_until("</real>", error);
      if (!text) return std::nullopt;
      double value = 0;
      // Unlike strtod, from_chars ignores the locale, so the decimal mark is a point on every
      // host.
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (ec != std::errc() || end != text->data() + text->size()) return fail(error, "bad real");
      return Json(value);
    }
    if (consume_tag_open("array")) {
      Json array = Json::array();
      for (;;) {
        skip_misc();
        if (consume("</array>")) return array;
        auto item = read_value(error, depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
    }
    if (consume_tag_open("dict")) {
      Json dict = Json::object();
      for (;;) {
        skip_misc();
        if (consume("</dict>")) return dict;
        // Keys and values must alternate. A repeated key overwrites the earlier value.
        if (!consume_tag_open("key")) return fail(error, "expected <key>");
        auto key = read_text_until("</key>", error);
        if (!key) return std::nullopt;
        auto item = read_value(error, depth + 1);
        if (!item) return std::nullopt;
        dict[*key] = std::move(*item);
      }
    }
    // An empty plist and a key without a value end here too, since the closing tag that follows
    // matches no value.
    return fail(error, "unknown or missing value");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// On success error is left empty. It is cleared first because the reader does not overwrite an
// older message.
std::optional<Json> parse_plist(std::string_view text, std::string& error) {
  error.clear();
  return PlistReader(text).document(error);
}

}  // namespace taviscor::sim_macos
