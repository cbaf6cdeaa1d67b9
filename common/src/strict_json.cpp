#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/strict_json_events.hpp"

#include "taviscor/common/unicode.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace taviscor::common {
namespace {

using json = nlohmann::json;

// What a parse error of nlohmann's JSON lexer at `position` (counted as
// nlohmann counts: one past the byte read last, end of input included)
// means: ill-formed UTF-8 and lone surrogate escapes are text that is not
// Unicode, anything else a malformed document.
JsonError parse_error_at(std::size_t position, const nlohmann::detail::exception& e) {
  const std::string what = e.what();
  if (what.find("UTF-8") != std::string::npos || what.find("surrogate") != std::string::npos) {
    return JsonError{JsonErrorKind::invalid_utf8, position,
                     fmt::format("invalid UTF-8 at byte {}", position)};
  }
  return JsonError{JsonErrorKind::syntax, position, fmt::format("malformed document at byte {}", position)};
}

// Builds the document through nlohmann's SAX interface, checking every key
// against the object it lands in and counting depth on the way down. Returning
// false stops the parser at once, so a hostile document never gets deeper
// than the limit (the MessagePack reader recurses per level).
class StrictBuilder {
 public:
  StrictBuilder(const StrictJsonOptions& options, bool check_utf8, bool skip_unbounded)
      : max_depth_(options.max_depth),
        keep_last_(options.duplicate_keys == DuplicateKeys::keep_last),
        check_utf8_(check_utf8),
        skip_unbounded_(skip_unbounded),
        skip_member_(options.skip_member) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) {
    if (!utf8_ok(v)) return false;
    if (skipping_) return put(json());
    return put(json(std::move(v)));
  }
  // Binary values have no JSON form but an array of byte values, one level
  // deeper than where they stand; they count that level here, so whatever
  // this reader keeps the canonical writer writes as JSON it reads back.
  bool binary(json::binary_t& v) {
    if (skipping_ && skip_unbounded_) return put(json());
    if (stack_.size() + skip_depth_ + 1 > max_depth_) {
      fail(JsonErrorKind::too_deep, fmt::format("nesting deeper than {}", max_depth_));
      return false;
    }
    if (skipping_) return put(json());
    return put(json::binary(std::move(v)));
  }

  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (!utf8_ok(k)) return false;
    if (skipping_) return true;
    json& object = *stack_.back();
    if (const auto found = object.find(k); found != object.end()) {
      if (!keep_last_) {
        fail(JsonErrorKind::duplicate_key, "duplicate object key");
        return false;
      }
      // The earlier value is complete (only open containers are on the
      // stack), so dropping it leaves no dangling pointer.
      object.erase(found);
    }
    pending_key_ = std::move(k);
    skipping_ = skip_member_ && wants_skip();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_) error_ = parse_error_at(position, e);
    return false;
  }

  // A document that is not well formed, stopped at `position` (counted as
  // nlohmann counts: one past the byte read last, end of input included).
  bool malformed(std::size_t position) {
    fail(JsonErrorKind::syntax, "malformed document", position);
    return false;
  }

  bool failed() const { return error_.has_value(); }
  JsonError error() const { return error_.value_or(JsonError{}); }
  json take() { return std::move(root_); }

 private:
  bool put(json value) {
    if (skipping_) {
      if (skip_depth_ > 0) return true;  // inside the skipped value
      skipping_ = false;                 // the skipped value is complete
      value = json();
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    json& parent = *stack_.back();
    if (parent.is_object()) {
      parent.emplace(std::move(pending_key_), std::move(value));
    } else {
      parent.push_back(std::move(value));
    }
    return true;
  }

  bool open(json container) {
    if (skipping_ && skip_unbounded_) {
      ++skip_depth_;
      return true;
    }
    if (stack_.size() + skip_depth_ + 1 > max_depth_) {
      fail(JsonErrorKind::too_deep, fmt::format("nesting deeper than {}", max_depth_));
      return false;
    }
    if (skipping_) {
      ++skip_depth_;
      return true;
    }
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      keys_.emplace_back();
      return true;
    }
    json& parent = *stack_.back();
    json* child = nullptr;
    if (parent.is_object()) {
      keys_.push_back(pending_key_);
      auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(container));
      child = &it.value();
    } else {
      keys_.emplace_back();
      parent.push_back(std::move(container));
      child = &parent.back();
    }
    stack_.push_back(child);
    return true;
  }

  bool close() {
    if (skipping_) {
      if (--skip_depth_ == 0) return put(json());
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  // Whether the member under `pending_key_` is one the caller skips: only
  // members reached through objects alone are offered.
  bool wants_skip() {
    for (const json* open : stack_) {
      if (!open->is_object()) return false;
    }
    path_.assign(keys_.begin() + 1, keys_.end());
    path_.push_back(pending_key_);
    return skip_member_(path_);
  }

  bool utf8_ok(const std::string& s) {
    if (!check_utf8_ || is_valid_utf8(s)) return true;
    fail(JsonErrorKind::invalid_utf8, "invalid UTF-8");
    return false;
  }

  void fail(JsonErrorKind kind, std::string what, std::optional<std::size_t> at = std::nullopt) {
    if (error_) return;
    // The SAX callbacks carry no position; only parse errors know theirs.
    if (at) {
      error_ = JsonError{kind, *at, fmt::format("{} at byte {}", what, *at)};
    } else {
      error_ = JsonError{kind, 0, std::move(what)};
    }
  }

  std::size_t max_depth_;
  bool keep_last_;
  bool check_utf8_;
  bool skip_unbounded_;
  const std::function<bool(std::span<const std::string>)>& skip_member_;
  json root_;
  std::vector<json*> stack_;
  std::vector<std::string> keys_;  // the key each open container stands under ("" at the root, in arrays)
  std::vector<std::string> path_;  // scratch for wants_skip
  std::string pending_key_;
  bool skipping_ = false;       // reading the value of a skipped member
  std::size_t skip_depth_ = 0;  // containers open inside it
  std::optional<JsonError> error_;
};

// MessagePack, read straight from the bytes: strings and binary values are
// copied in one piece rather than byte by byte. It calls the builder exactly
// as nlohmann's strict MessagePack reader does, in the same order, and fails
// at the same positions (one past the offending byte; one past the end when
// the input ends early), so documents and errors are the same.
class MsgpackReader {
 public:
  MsgpackReader(std::span<const std::uint8_t> bytes, StrictBuilder& builder) : bytes_(bytes), out_(builder) {}

  bool document() {
    if (!value()) return false;
    // Nothing may follow the value.
    if (at_ < bytes_.size()) return out_.malformed(at_ + 1);
    return true;
  }

 private:
  bool value() {
    if (at_ >= bytes_.size()) return ended();
    const std::uint8_t lead = bytes_[at_++];
    if (lead <= 0x7f) return out_.number_unsigned(lead);
    if (lead >= 0xe0) return out_.number_integer(static_cast<std::int8_t>(lead));
    if (lead <= 0x8f) return object(lead & 0x0fu);
    if (lead <= 0x9f) return array(lead & 0x0fu);
    if (lead <= 0xbf) return string_value(lead);
    switch (lead) {
      case 0xc0:
        return out_.null();
      case 0xc2:
        return out_.boolean(false);
      case 0xc3:
        return out_.boolean(true);
      case 0xc4:
      case 0xc5:
      case 0xc6:
      case 0xc7:
      case 0xc8:
      case 0xc9:
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        return binary(lead);
      case 0xca: {
        std::uint32_t raw = 0;
        if (!number(raw)) return false;
        return out_.number_float(static_cast<double>(std::bit_cast<float>(raw)), empty_);
      }
      case 0xcb: {
        std::uint64_t raw = 0;
        if (!number(raw)) return false;
        return out_.number_float(std::bit_cast<double>(raw), empty_);
      }
      case 0xcc:
        return unsigned_value<std::uint8_t>();
      case 0xcd:
        return unsigned_value<std::uint16_t>();
      case 0xce:
        return unsigned_value<std::uint32_t>();
      case 0xcf:
        return unsigned_value<std::uint64_t>();
      case 0xd0:
        return signed_value<std::uint8_t>();
      case 0xd1:
        return signed_value<std::uint16_t>();
      case 0xd2:
        return signed_value<std::uint32_t>();
      case 0xd3:
        return signed_value<std::uint64_t>();
      case 0xd9:
      case 0xda:
      case 0xdb:
        return string_value(lead);
      case 0xdc:
        return sized<std::uint16_t>([this](std::size_t n) { return array(n); });
      case 0xdd:
        return sized<std::uint32_t>([this](std::size_t n) { return array(n); });
      case 0xde:
        return sized<std::uint16_t>([this](std::size_t n) { return object(n); });
      case 0xdf:
        return sized<std::uint32_t>([this](std::size_t n) { return object(n); });
      default:
        return out_.malformed(at_);  // 0xc1, never used
    }
  }

  bool object(std::size_t length) {
    if (!out_.start_object(length)) return false;
    for (std::size_t i = 0; i < length; ++i) {
      if (at_ >= bytes_.size()) return ended();
      std::string key;
      if (!string_of(bytes_[at_++], key) || !out_.key(key)) return false;
      if (!value()) return false;
    }
    return out_.end_object();
  }

  bool array(std::size_t length) {
    if (!out_.start_array(length)) return false;
    for (std::size_t i = 0; i < length; ++i) {
      if (!value()) return false;
    }
    return out_.end_array();
  }

  bool string_value(std::uint8_t lead) {
    std::string text;
    return string_of(lead, text) && out_.string(text);
  }

  // A string whose lead byte was read; anything but a string format fails
  // at that byte (keys must be strings).
  bool string_of(std::uint8_t lead, std::string& text) {
    std::size_t length = 0;
    if (lead >= 0xa0 && lead <= 0xbf) {
      length = lead & 0x1fu;
    } else if (lead == 0xd9) {
      if (!length_of<std::uint8_t>(length)) return false;
    } else if (lead == 0xda) {
      if (!length_of<std::uint16_t>(length)) return false;
    } else if (lead == 0xdb) {
      if (!length_of<std::uint32_t>(length)) return false;
    } else {
      return out_.malformed(at_);
    }
    if (bytes_.size() - at_ < length) return ended();
    text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }

  // bin 8/16/32 (no subtype), ext 8/16/32 (length, then subtype) and
  // fixext 1..16 (subtype only).
  bool binary(std::uint8_t lead) {
    std::size_t length = 0;
    std::optional<std::int8_t> subtype;
    auto read_subtype = [&] {
      std::uint8_t raw = 0;
      if (!number(raw)) return false;
      subtype = static_cast<std::int8_t>(raw);
      return true;
    };
    switch (lead) {
      case 0xc4:
        if (!length_of<std::uint8_t>(length)) return false;
        break;
      case 0xc5:
        if (!length_of<std::uint16_t>(length)) return false;
        break;
      case 0xc6:
        if (!length_of<std::uint32_t>(length)) return false;
        break;
      case 0xc7:
        if (!length_of<std::uint8_t>(length) || !read_subtype()) return false;
        break;
      case 0xc8:
        if (!length_of<std::uint16_t>(length) || !read_subtype()) return false;
        break;
      case 0xc9:
        if (!length_of<std::uint32_t>(length) || !read_subtype()) return false;
        break;
      default:  // 0xd4..0xd8: 1, 2, 4, 8, 16 bytes
        length = std::size_t{1} << (lead - 0xd4);
        if (!read_subtype()) return false;
        break;
    }
    if (bytes_.size() - at_ < length) return ended();
    json::binary_t data(
        std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + length)));
    at_ += length;
    if (subtype) data.set_subtype(static_cast<std::uint8_t>(*subtype));
    return out_.binary(data);
  }

  template <typename Raw>
  bool unsigned_value() {
    Raw raw = 0;
    return number(raw) && out_.number_unsigned(raw);
  }

  template <typename Raw>
  bool signed_value() {
    Raw raw = 0;
    return number(raw) && out_.number_integer(static_cast<std::make_signed_t<Raw>>(raw));
  }

  template <typename Raw, typename Then>
  bool sized(Then then) {
    std::size_t length = 0;
    return length_of<Raw>(length) && then(length);
  }

  template <typename Raw>
  bool length_of(std::size_t& length) {
    Raw raw = 0;
    if (!number(raw)) return false;
    length = raw;
    return true;
  }

  // A big-endian unsigned number of sizeof(Raw) bytes.
  template <typename Raw>
  bool number(Raw& raw) {
    if (bytes_.size() - at_ < sizeof(Raw)) return ended();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(Raw); ++i) v = (v << 8) | bytes_[at_ + i];
    at_ += sizeof(Raw);
    raw = static_cast<Raw>(v);
    return true;
  }

  // The input ended inside a value: the position one past its end.
  bool ended() { return out_.malformed(bytes_.size() + 1); }

  std::span<const std::uint8_t> bytes_;
  StrictBuilder& out_;
  std::size_t at_ = 0;
  json::string_t empty_;
};

// Hands nlohmann's events on to a caller's tree builder, counting depth on
// the way down; returning false stops the parser at once.
class EventForwarder {
 public:
  EventForwarder(std::size_t max_depth, JsonEvents& events) : max_depth_(max_depth), events_(events) {}

  bool null() {
    events_.null();
    return true;
  }
  bool boolean(bool v) {
    events_.boolean(v);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    events_.signed_integer(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    events_.unsigned_integer(v);
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    events_.floating(v);
    return true;
  }
  bool string(json::string_t& v) {
    events_.string(std::move(v));
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // not in JSON text
  bool key(json::string_t& k) {
    events_.key(std::move(k));
    return true;
  }
  bool start_object(std::size_t) {
    if (!deeper()) return false;
    events_.start_object();
    return true;
  }
  bool end_object() {
    --depth_;
    events_.end_object();
    return true;
  }
  bool start_array(std::size_t) {
    if (!deeper()) return false;
    events_.start_array();
    return true;
  }
  bool end_array() {
    --depth_;
    events_.end_array();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (!error_) error_ = parse_error_at(position, e);
    return false;
  }

  [[nodiscard]] const std::optional<JsonError>& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    error_ = JsonError{JsonErrorKind::too_deep, 0, fmt::format("nesting deeper than {}", max_depth_)};
    return false;
  }

  std::size_t max_depth_;
  JsonEvents& events_;
  std::size_t depth_ = 0;
  std::optional<JsonError> error_;
};

// JSON, read straight from the text: runs of plain characters are copied in
// one piece, where nlohmann's lexer appends each character to its token. It
// calls the builder as nlohmann's strict parser does, in the same order, on
// every document it accepts. It accepts no more than nlohmann does and reports
// no errors of its own: whatever it refuses (text that is not JSON, broken
// UTF-8, a number out of range, and whatever the builder refuses) is read
// again by nlohmann's parser, whose report is the one callers get.
class JsonReader {
 public:
  JsonReader(std::string_view text, StrictBuilder& builder) : text_(text), out_(builder) {}

  // Whether the whole text was read as one document into the builder.
  bool document() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // a byte order mark, as nlohmann allows
    std::vector<bool> in_object;                     // the open containers, innermost last
    while (true) {
      // A value is due.
      skip_white_space();
      if (at_ >= text_.size()) return false;
      const char lead = text_[at_];
      bool complete = true;  // false: a container was opened and holds something
      if (lead == '{' || lead == '[') {
        ++at_;
        const bool object = lead == '{';
        if (!(object ? out_.start_object(kUnknownSize) : out_.start_array(kUnknownSize))) return false;
        skip_white_space();
        if (at_ < text_.size() && text_[at_] == (object ? '}' : ']')) {
          ++at_;
          if (!(object ? out_.end_object() : out_.end_array())) return false;
        } else {
          in_object.push_back(object);
          if (object && !member_key()) return false;
          complete = false;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: separators and the ends of containers.
      while (complete) {
        skip_white_space();
        if (in_object.empty()) return at_ == text_.size();
        if (at_ >= text_.size()) return false;
        const char next = text_[at_++];
        const bool object = in_object.back();
        if (next == ',') {
          if (object && !member_key()) return false;
          break;
        }
        if (next != (object ? '}' : ']')) return false;
        in_object.pop_back();
        if (!(object ? out_.end_object() : out_.end_array())) return false;
      }
    }
  }

 private:
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  void skip_white_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  // A key and its colon, white space around both.
  bool member_key() {
    skip_white_space();
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    if (!string_token(token_) || !out_.key(token_)) return false;
    skip_white_space();
    if (at_ >= text_.size() || text_[at_] != ':') return false;
    ++at_;
    return true;
  }

  bool scalar() {
    const char lead = text_[at_];
    if (lead == '"') {
      ++at_;
      return string_token(token_) && out_.string(token_);
    }
    if (lead == '-' || (lead >= '0' && lead <= '9')) return number();
    if (literal("true")) return out_.boolean(true);
    if (literal("false")) return out_.boolean(false);
    if (literal("null")) return out_.null();
    return false;
  }

  bool literal(std::string_view word) {
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?: an integer without a
  // fraction or exponent (unsigned unless negative, a float past the range
  // of its type), else a float, which must be finite.
  bool number() {
    const std::size_t begin = at_;
    const auto digits = [&] {
      const std::size_t first = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > first;
    };
    const bool negative = text_[at_] == '-';
    if (negative) ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
      integral = false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
      integral = false;
    }
    const char* first = text_.data() + begin;
    const char* last = text_.data() + at_;
    if (integral) {
      if (negative) {
        json::number_integer_t value = 0;
        if (const auto read = std::from_chars(first, last, value);
            read.ec == std::errc() && read.ptr == last) {
          return out_.number_integer(value);
        }
      } else {
        json::number_unsigned_t value = 0;
        if (const auto read = std::from_chars(first, last, value);
            read.ec == std::errc() && read.ptr == last) {
          return out_.number_unsigned(value);
        }
      }
    }
    json::number_float_t value = 0;
    const auto read = std::from_chars(first, last, value);
    if (read.ec != std::errc() || read.ptr != last || !std::isfinite(value)) return false;
    token_.assign(first, last);
    return out_.number_float(value, token_);
  }

  // The rest of a string whose opening quote was read, unescaped into `out`.
  bool string_token(std::string& out) {
    out.clear();
    while (true) {
      // A run of characters that stand for themselves: printable ASCII but
      // the quote and the backslash, and well-formed UTF-8 sequences.
      std::size_t end = at_;
      while (end < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[end]);
        if (c >= 0x80) {
          const DecodedChar decoded = decode_utf8_multibyte(text_, end);
          if (!decoded.valid) return false;
          end += decoded.length;
        } else if (c >= 0x20 && c != '"' && c != '\\') {
          ++end;
        } else {
          break;
        }
      }
      out.append(text_.data() + at_, end - at_);
      at_ = end;
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\' || !escape(out)) return false;  // a control character, or a bad escape
    }
  }

  // One escape after its backslash.
  bool escape(std::string& out) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_++]) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    auto unit = hex_unit();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;  // a low surrogate alone
    char32_t code_point = *unit;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      // A high surrogate, whose low half must follow as an escape of its own.
      if (!literal("\\u")) return false;
      const auto low = hex_unit();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, code_point);
    return true;
  }

  std::optional<char32_t> hex_unit() {
    if (text_.size() - at_ < 4) return std::nullopt;
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      char32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      unit = unit << 4 | digit;
    }
    return unit;
  }

  std::string_view text_;
  StrictBuilder& out_;
  std::size_t at_ = 0;
  std::string token_;  // the string or number read last
};

template <typename Input>
std::expected<json, JsonError> run(Input&& input, nlohmann::detail::input_format_t format,
                                   const StrictJsonOptions& options, bool check_utf8) {
  // nlohmann's JSON parser keeps its nesting on the heap; our MessagePack
  // reader recurses, so its skipped values stay within the depth limit.
  constexpr bool kIterative = !std::is_same_v<std::remove_cvref_t<Input>, std::span<const std::uint8_t>>;
  StrictBuilder builder(options, check_utf8, kIterative);
  bool ok = false;
  try {
    if constexpr (std::is_same_v<std::remove_cvref_t<Input>, std::span<const std::uint8_t>>) {
      ok = MsgpackReader(input, builder).document();
    } else {
      ok = json::sax_parse(std::forward<Input>(input), &builder, format, /*strict=*/true);
    }
  } catch (const std::exception&) {
    return std::unexpected(JsonError{JsonErrorKind::syntax, 0, "malformed document"});
  }
  if (!ok || builder.failed()) {
    if (builder.failed()) return std::unexpected(builder.error());
    return std::unexpected(JsonError{JsonErrorKind::syntax, 0, "malformed document"});
  }
  return builder.take();
}

std::optional<json> read_json_directly(std::string_view text, const StrictJsonOptions& options) {
  StrictBuilder builder(options, /*check_utf8=*/false, /*skip_unbounded=*/true);
  try {
    if (!JsonReader(text, builder).document() || builder.failed()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the library's reading decides, and stops what throws
  }
  return builder.take();
}

std::expected<json, JsonError> parse_strict_json_by_library(std::string_view text,
                                                            const StrictJsonOptions& options) {
  // The JSON lexer checks UTF-8 itself and reports it through parse_error.
  return run(text, nlohmann::detail::input_format_t::json, options, /*check_utf8=*/false);
}

}  // namespace

std::expected<json, JsonError> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
  if (auto read = read_json_directly(text, options)) return std::move(*read);
  // Refused, or not read the usual way: nlohmann's parser decides and names
  // the error with its position.
  return parse_strict_json_by_library(text, options);
}

std::optional<json> TEST_read_json_directly(std::string_view text, const StrictJsonOptions& options) {
  return read_json_directly(text, options);
}

std::expected<json, JsonError> TEST_parse_strict_json_by_library(std::string_view text,
                                                                 const StrictJsonOptions& options) {
  return parse_strict_json_by_library(text, options);
}

std::expected<json, JsonError> parse_strict_msgpack(std::span<const std::uint8_t> bytes,
                                                    const StrictJsonOptions& options) {
  return run(bytes, nlohmann::detail::input_format_t::msgpack, options, /*check_utf8=*/true);
}

std::expected<void, JsonError> read_strict_json_events(std::string_view text, std::size_t max_depth,
                                                       JsonEvents& events) {
  EventForwarder forwarder(max_depth, events);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &forwarder, nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    return std::unexpected(JsonError{JsonErrorKind::syntax, 0, "malformed document"});
  }
  if (forwarder.error()) return std::unexpected(*forwarder.error());
  if (!ok) return std::unexpected(JsonError{JsonErrorKind::syntax, 0, "malformed document"});
  return {};
}

}  // namespace taviscor::common
