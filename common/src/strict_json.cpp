#include "taviscor/common/strict_json.hpp"

#include "taviscor/common/unicode.hpp"

#include <vector>

#include <fmt/format.h>

namespace taviscor::common {
namespace {

using json = nlohmann::json;

// Builds the document through nlohmann's SAX interface, checking every key
// against the object it lands in and counting depth on the way down. Returning
// false stops the parser at once, so a hostile document never gets deeper
// than the limit (the MessagePack reader recurses per level).
class StrictBuilder {
 public:
  StrictBuilder(const StrictJsonOptions& options, bool check_utf8)
      : max_depth_(options.max_depth),
        keep_last_(options.duplicate_keys == DuplicateKeys::keep_last),
        check_utf8_(check_utf8) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) {
    if (!utf8_ok(v)) return false;
    return put(json(std::move(v)));
  }
  // Binary values have no JSON form but an array of byte values, one level
  // deeper than where they stand; they count that level here, so whatever
  // this reader keeps the canonical writer writes as JSON it reads back.
  bool binary(json::binary_t& v) {
    if (stack_.size() + 1 > max_depth_) {
      fail(JsonErrorKind::too_deep, fmt::format("nesting deeper than {}", max_depth_));
      return false;
    }
    return put(json::binary(std::move(v)));
  }

  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (!utf8_ok(k)) return false;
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
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // nlohmann reports ill-formed UTF-8 and lone surrogate escapes inside
    // JSON strings as parse errors; both are text that is not Unicode.
    const std::string what = e.what();
    if (what.find("UTF-8") != std::string::npos || what.find("surrogate") != std::string::npos) {
      fail(JsonErrorKind::invalid_utf8, "invalid UTF-8", position);
    } else {
      fail(JsonErrorKind::syntax, "malformed document", position);
    }
    return false;
  }

  bool failed() const { return error_.has_value(); }
  JsonError error() const { return error_.value_or(JsonError{}); }
  json take() { return std::move(root_); }

 private:
  bool put(json value) {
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
    if (stack_.size() + 1 > max_depth_) {
      fail(JsonErrorKind::too_deep, fmt::format("nesting deeper than {}", max_depth_));
      return false;
    }
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    json& parent = *stack_.back();
    json* child = nullptr;
    if (parent.is_object()) {
      auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(container));
      child = &it.value();
    } else {
      parent.push_back(std::move(container));
      child = &parent.back();
    }
    stack_.push_back(child);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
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
  json root_;
  std::vector<json*> stack_;
  std::string pending_key_;
  std::optional<JsonError> error_;
};

template <typename Input>
std::expected<json, JsonError> run(Input&& input, nlohmann::detail::input_format_t format,
                                   const StrictJsonOptions& options, bool check_utf8) {
  StrictBuilder builder(options, check_utf8);
  bool ok = false;
  try {
    ok = json::sax_parse(std::forward<Input>(input), &builder, format, /*strict=*/true);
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

}  // namespace taviscor::common
