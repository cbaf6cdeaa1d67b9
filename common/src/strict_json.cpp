#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/strict_json_events.hpp"

#include "taviscor/common/unicode.hpp"

#include <bit>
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
    return JsonError{JsonErrorKind::invalid_utf8, position, fmt::format("invalid UTF-8 at byte {}", position)};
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
      case 0xc0: return out_.null();
      case 0xc2: return out_.boolean(false);
      case 0xc3: return out_.boolean(true);
      case 0xc4: case 0xc5: case 0xc6: case 0xc7: case 0xc8: case 0xc9:
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return binary(lead);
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
      case 0xcc: return unsigned_value<std::uint8_t>();
      case 0xcd: return unsigned_value<std::uint16_t>();
      case 0xce: return unsigned_value<std::uint32_t>();
      case 0xcf: return unsigned_value<std::uint64_t>();
      case 0xd0: return signed_value<std::uint8_t>();
      case 0xd1: return signed_value<std::uint16_t>();
      case 0xd2: return signed_value<std::uint32_t>();
      case 0xd3: return signed_value<std::uint64_t>();
      case 0xd9: case 0xda: case 0xdb: return string_value(lead);
      case 0xdc: return sized<std::uint16_t>([this](std::size_t n) { return array(n); });
      case 0xdd: return sized<std::uint32_t>([this](std::size_t n) { return array(n); });
      case 0xde: return sized<std::uint16_t>([this](std::size_t n) { return object(n); });
      case 0xdf: return sized<std::uint32_t>([this](std::size_t n) { return object(n); });
      default: return out_.malformed(at_);  // 0xc1, never used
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
      case 0xc4: if (!length_of<std::uint8_t>(length)) return false; break;
      case 0xc5: if (!length_of<std::uint16_t>(length)) return false; break;
      case 0xc6: if (!length_of<std::uint32_t>(length)) return false; break;
      case 0xc7: if (!length_of<std::uint8_t>(length) || !read_subtype()) return false; break;
      case 0xc8: if (!length_of<std::uint16_t>(length) || !read_subtype()) return false; break;
      case 0xc9: if (!length_of<std::uint32_t>(length) || !read_subtype()) return false; break;
      default:  // 0xd4..0xd8: 1, 2, 4, 8, 16 bytes
        length = std::size_t{1} << (lead - 0xd4);
        if (!read_subtype()) return false;
        break;
    }
    if (bytes_.size() - at_ < length) return ended();
    json::binary_t data(std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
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

}  // namespace

std::expected<json, JsonError> parse_strict_json(std::string_view text,
                                                 const StrictJsonOptions& options) {
  // The JSON lexer checks UTF-8 itself and reports it through parse_error.
  return run(text, nlohmann::detail::input_format_t::json, options, /*check_utf8=*/false);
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
