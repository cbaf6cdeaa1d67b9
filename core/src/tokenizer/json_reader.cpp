/*
 * Reads typed values out of parsed JSON and turns each mismatch into an error naming the file and
 * the place in it. Callers extend a JsonPath as they descend and pass it along with the value. The
 * get_ functions look a member up in an object, while the as_ and require_ functions check a value
 * already at hand, so their path must point at that value itself.
 */
#include "tokenizer/json_reader.hpp"

#include <fmt/format.h>

#include "taviscor/common/strict_json.hpp"

namespace taviscor::core::tokenizer {

TokenizerResult<Json> parse_json(std::string_view text, const std::string& file) {
  // The format's readers keep the last of repeated keys; so does this one.
  // Depth and UTF-8 are checked while reading.
  auto parsed = common::parse_strict_json(
      text, common::StrictJsonOptions{.max_depth = kMaxJsonDepth,
                                      .duplicate_keys = common::DuplicateKeys::keep_last});
  if (parsed) return std::move(*parsed);
  const common::JsonError& error = parsed.error();
  std::string detail;
  switch (error.kind) {
    case common::JsonErrorKind::too_deep:
      detail = fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
      break;
    case common::JsonErrorKind::invalid_utf8:
      detail = "not valid UTF-8";
      break;
    default:
      detail = fmt::format("invalid JSON: {}", error.message);
      break;
  }
  // The path stays empty: the text as a whole failed, not one member.
  return std::unexpected(TokenizerError{TokenizerErrorKind::json, file, "", std::move(detail)});
}

JsonPath JsonPath::at(std::string_view key) const {
  // No dot is put before a key at the root, so at("added_tokens").at(2).at("id") gives
  // "added_tokens[2].id". The `file` pointer is handed on and read only when an error is built, so
  // its string must outlive all paths made from it.
  return {file, path.empty() ? std::string(key) : fmt::format("{}.{}", path, key)};
}
JsonPath JsonPath::at(std::size_t index) const { return {file, fmt::format("{}[{}]", path, index)}; }
TokenizerError JsonPath::invalid(std::string detail) const {
  return {TokenizerErrorKind::invalid, *file, path, std::move(detail)};
}
TokenizerError JsonPath::unsupported(std::string detail) const {
  return {TokenizerErrorKind::unsupported, *file, path, std::move(detail)};
}

// Null counts as absent, and so does any member of a value that is not an object. The result
// points into `obj`, which must outlive it.
const Json* optional_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

TokenizerResult<const Json*> require(const Json& obj, std::string_view key, const JsonPath& at) {
  if (!obj.is_object()) return std::unexpected(at.invalid("expected an object"));
  // The object check above must come first, or a value of the wrong type would be reported as a
  // missing member. A null member also ends up as "missing".
  const Json* v = optional_member(obj, key);
  if (v == nullptr) return std::unexpected(at.at(key).invalid("missing"));
  return v;
}

TokenizerResult<std::string> as_string(const Json& value, const JsonPath& at) {
  if (!value.is_string()) return std::unexpected(at.invalid("expected a string"));
  return value.get<std::string>();
}

TokenizerResult<std::string> get_string(const Json& obj, std::string_view key, const JsonPath& at) {
  TAVISCOR_ASSIGN_OR_RETURN(const Json* v, require(obj, key, at));
  return as_string(*v, at.at(key));
}

TokenizerResult<std::string> get_string_or(const Json& obj, std::string_view key, const JsonPath& at,
                                           std::string_view fallback) {
  // Only an absent or null member takes the fallback; one of the wrong type is an error, as in the
  // other getters with a fallback.
  const Json* v = optional_member(obj, key);
  if (v == nullptr) return std::string(fallback);
  return as_string(*v, at.at(key));
}

TokenizerResult<bool> get_bool_or(const Json& obj, std::string_view key, const JsonPath& at, bool fallback) {
  const Json* v = optional_member(obj, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return std::unexpected(at.at(key).invalid("expected true or false"));
  return v->get<bool>();
}

TokenizerResult<std::optional<bool>> get_optional_bool(const Json& obj, std::string_view key,
                                                       const JsonPath& at) {
  const Json* v = optional_member(obj, key);
  // An empty result means missing or null, which lets the caller tell "not set" from an explicit
  // false.
  if (v == nullptr) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(at.at(key).invalid("expected true, false or null"));
  return std::optional<bool>{v->get<bool>()};
}

TokenizerResult<std::uint64_t> get_uint_or(const Json& obj, std::string_view key, const JsonPath& at,
                                           std::uint64_t fallback, std::uint64_t max) {
  const Json* v = optional_member(obj, key);
  if (v == nullptr) return fallback;
  // The type is tested before the value is read, so negative and fractional numbers fail here.
  // `max` itself is accepted, and `fallback` is not held against it.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
    return std::unexpected(at.at(key).invalid(fmt::format("expected an integer from 0 to {}", max)));
  }
  return v->get<std::uint64_t>();
}

TokenizerResult<std::uint32_t> as_id(const Json& value, const JsonPath& at) {
  // The range must be checked on 64 bits before the cast: 4294967296 would otherwise turn into id
  // 0.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFull) {
    return std::unexpected(at.invalid("expected a token id (an integer from 0 to 4294967295)"));
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

TokenizerResult<const Json*> require_object(const Json& value, const JsonPath& at) {
  if (!value.is_object()) return std::unexpected(at.invalid("expected an object"));
  return &value;
}

TokenizerResult<const Json*> require_array(const Json& value, const JsonPath& at) {
  if (!value.is_array()) return std::unexpected(at.invalid("expected an array"));
  return &value;
}

// A value that is not an object is reported at `at`, a missing or non-string type one step deeper,
// at its "type" member.
TokenizerResult<std::string> component_type(const Json& obj, const JsonPath& at) {
  TAVISCOR_RETURN_IF_ERROR(require_object(obj, at));
  return get_string(obj, "type", at);
}

}  // namespace taviscor::core::tokenizer
