/*
 * Reads typed arguments out of a page's command call and words the error when one is absent or of
 * the wrong kind. optional_arg is the base: it checks that the arguments are an object, finds the
 * key and tests its type. required_arg turns its empty result into an error, and the string, bool,
 * integer and choice readers build on these two and convert the JSON value. Errors are returned as
 * AppError and pass up unchanged, so the first failed check decides the text. Nothing here keeps
 * state.
 */
#include "taviscor/platform/webview/args.hpp"

#include <fmt/format.h>

namespace taviscor::platform::webview {
namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::string:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::integer:
      return "an integer";
    case ArgType::number:
      return "a number";
    case ArgType::object:
      return "an object";
    case ArgType::array:
      return "an array";
    case ArgType::any:
      return "a value";
  }
  // Reached only by a value outside the enumerators. With no default case above, a compiler can
  // warn when a new ArgType is left out.
  return "a value";
}

bool has_type(const nlohmann::json& v, ArgType type) {
  switch (type) {
    case ArgType::string:
      return v.is_string();
    case ArgType::boolean:
      return v.is_boolean();
    case ArgType::integer:
      // True for signed and unsigned integers, but not for a float: 3 passes and 3.0 does not.
      return v.is_number_integer();
    case ArgType::number:
      return v.is_number();
    case ArgType::object:
      return v.is_object();
    case ArgType::array:
      return v.is_array();
    case ArgType::any:
      return true;
  }
  return false;
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string missing_arg_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} is missing its argument {}", command, key);
}

std::string wrong_arg_type_text(std::string_view command, std::string_view key, ArgType expected) {
  return fmt::format("command {}: argument {} must be {}", command, key, type_name(expected));
}

std::string invalid_choice_text(std::string_view command, std::string_view key,
                                std::initializer_list<std::string_view> allowed) {
  std::string choices;
  for (std::string_view choice : allowed) {
    // A choice adds at least its two quotes, so the text is empty only before the first one, even
    // if a choice is itself empty.
    if (!choices.empty()) choices += ", ";
    choices += fmt::format("\"{}\"", choice);
  }
  return fmt::format("command {}: argument {} must be one of {}", command, key, choices);
}

Result<std::optional<nlohmann::json>> optional_arg(const CommandCall& call, std::string_view key,
                                                   ArgType type) {
  if (!call.args.is_object()) {
    return std::unexpected(AppError{fmt::format("command {}: arguments must be a JSON object", call.name)});
  }
  auto it = call.args.find(key);
  // An explicit null counts as absent, so a page may send either. It also means that ArgType::any
  // does not let null through required_arg.
  if (it == call.args.end() || it->is_null()) return std::optional<nlohmann::json>();
  if (!has_type(*it, type)) return std::unexpected(AppError{wrong_arg_type_text(call.name, key, type)});
  return std::optional<nlohmann::json>(*it);
}

Result<nlohmann::json> required_arg(const CommandCall& call, std::string_view key, ArgType type) {
  auto v = optional_arg(call, key, type);
  if (!v) return std::unexpected(v.error());
  // The outer result tells a failed check, the inner optional an absent key; both must be tested
  // before the double dereference below.
  if (!v->has_value()) return std::unexpected(AppError{missing_arg_text(call.name, key)});
  return std::move(**v);
}

Result<std::optional<std::string>> optional_string_arg(const CommandCall& call, std::string_view key) {
  auto v = optional_arg(call, key, ArgType::string);
  if (!v) return std::unexpected(v.error());
  if (!v->has_value()) return std::optional<std::string>();
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::string> required_string_arg(const CommandCall& call, std::string_view key) {
  auto v = required_arg(call, key, ArgType::string);
  if (!v) return std::unexpected(v.error());
  return v->get<std::string>();
}

Result<bool> required_bool_arg(const CommandCall& call, std::string_view key) {
  auto v = required_arg(call, key, ArgType::boolean);
  if (!v) return std::unexpected(v.error());
  return v->get<bool>();
}

Result<std::int64_t> required_int_arg(const CommandCall& call, std::string_view key) {
  auto v = required_arg(call, key, ArgType::integer);
  if (!v) return std::unexpected(v.error());
  // The JSON library can hold integers above the signed range as unsigned, and get would wrap them
  // to negative numbers. So 9223372036854775807 is accepted and 9223372036854775808 is refused as
  // not an integer.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(AppError{wrong_arg_type_text(call.name, key, ArgType::integer)});
  }
  return v->get<std::int64_t>();
}

Result<std::string> required_choice_arg(const CommandCall& call, std::string_view key,
                                        std::initializer_list<std::string_view> allowed) {
  auto v = required_string_arg(call, key);
  if (!v) return std::unexpected(v.error());
  for (std::string_view choice : allowed) {
    // The comparison is exact, including case, and the text is returned as the page sent it.
    if (*v == choice) return v;
  }
  return std::unexpected(AppError{invalid_choice_text(call.name, key, allowed)});
}

}  // namespace taviscor::platform::webview
