#pragma once

// Reading the description's JSON: a depth-limited parse and field accessors
// whose errors name the file and the JSON path of the field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/common/result.hpp"
#include "taviscor/core/tokenizer/tokenizer.hpp"

namespace taviscor::core::tokenizer {

using Json = nlohmann::json;

// Nesting deeper than this is refused before parsing: the parser recurses.
inline constexpr std::size_t kMaxJsonDepth = 256;

[[nodiscard]] TokenizerResult<Json> parse_json(std::string_view text, const std::string& file);

// Where a field lives, for error messages.
struct JsonPath {
  const std::string* file;
  std::string path;
  JsonPath at(std::string_view key) const;
  JsonPath at(std::size_t index) const;
  TokenizerError invalid(std::string detail) const;
  TokenizerError unsupported(std::string detail) const;
};

[[nodiscard]] TokenizerResult<const Json*> require(const Json& obj, std::string_view key, const JsonPath& at);
// A member that may be absent or null.
const Json* optional_member(const Json& obj, std::string_view key);

[[nodiscard]] TokenizerResult<std::string> get_string(const Json& obj, std::string_view key,
                                                      const JsonPath& at);
[[nodiscard]] TokenizerResult<std::string> get_string_or(const Json& obj, std::string_view key,
                                                         const JsonPath& at, std::string_view fallback);
[[nodiscard]] TokenizerResult<bool> get_bool_or(const Json& obj, std::string_view key, const JsonPath& at,
                                                bool fallback);
[[nodiscard]] TokenizerResult<std::optional<bool>> get_optional_bool(const Json& obj, std::string_view key,
                                                                     const JsonPath& at);
[[nodiscard]] TokenizerResult<std::uint64_t> get_uint_or(const Json& obj, std::string_view key,
                                                         const JsonPath& at, std::uint64_t fallback,
                                                         std::uint64_t max);
[[nodiscard]] TokenizerResult<std::uint32_t> as_id(const Json& value, const JsonPath& at);
[[nodiscard]] TokenizerResult<std::string> as_string(const Json& value, const JsonPath& at);
[[nodiscard]] TokenizerResult<const Json*> require_object(const Json& value, const JsonPath& at);
[[nodiscard]] TokenizerResult<const Json*> require_array(const Json& value, const JsonPath& at);
// Parses every element of the array member `key` with `parse`.
template <typename Parse>
[[nodiscard]] auto parse_list(const Json& obj, std::string_view key, const JsonPath& at, Parse&& parse)
    -> TokenizerResult<
        std::vector<typename std::invoke_result_t<Parse, const Json&, const JsonPath&>::value_type>> {
  using Item = typename std::invoke_result_t<Parse, const Json&, const JsonPath&>::value_type;
  TAVISCOR_ASSIGN_OR_RETURN(const Json* list, require(obj, key, at));
  const JsonPath lat = at.at(key);
  TAVISCOR_RETURN_IF_ERROR(require_array(*list, lat));
  std::vector<Item> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    TAVISCOR_ASSIGN_OR_RETURN(auto item, parse((*list)[i], lat.at(i)));
    out.push_back(std::move(item));
  }
  return out;
}

// The "type" member of a component object.
[[nodiscard]] TokenizerResult<std::string> component_type(const Json& obj, const JsonPath& at);

}  // namespace taviscor::core::tokenizer
