#pragma once

// Reading single members of a JSON object that was parsed already: the
// small lookups that readers of peers' messages and stored rows share.

#include <optional>
#include <string>
#include <string_view>

namespace taviscor::common {

// The string member `name` of `object`; none when `object` is not an
// object, has no such member or the member is not a string. Works for
// nlohmann's `json` and `ordered_json` alike.
template <class Json>
[[nodiscard]] std::optional<std::string> text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->template get<std::string>();
}

// The same without a copy, for members that may be large: the view lives as
// long as `object` does, unchanged.
template <class Json>
[[nodiscard]] std::optional<std::string_view> text_member_view(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->template get_ref<const std::string&>());
}

// The same for an object that may be absent (null: none).
template <class Json>
[[nodiscard]] std::optional<std::string> text_member(const Json* object, std::string_view name) {
  return object == nullptr ? std::nullopt : text_member(*object, name);
}

}  // namespace taviscor::common
