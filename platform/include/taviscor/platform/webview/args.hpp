#pragma once

// Reading a command's arguments by their camelCase keys. A missing or null
// optional argument is "not given"; a missing required one, or a value of the
// wrong JSON type, fails with the text the page receives.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/platform/webview/app.hpp"

namespace taviscor::platform::webview {

enum class ArgType { string, boolean, integer, number, object, array, any };

// The value at `key` checked against `type`, or nothing when absent or null.
[[nodiscard]] Result<std::optional<nlohmann::json>> optional_arg(const CommandCall& call,
                                                                 std::string_view key, ArgType type);
[[nodiscard]] Result<nlohmann::json> required_arg(const CommandCall& call, std::string_view key,
                                                  ArgType type);

[[nodiscard]] Result<std::optional<std::string>> optional_string_arg(const CommandCall& call,
                                                                     std::string_view key);
[[nodiscard]] Result<std::string> required_string_arg(const CommandCall& call, std::string_view key);
[[nodiscard]] Result<bool> required_bool_arg(const CommandCall& call, std::string_view key);
[[nodiscard]] Result<std::int64_t> required_int_arg(const CommandCall& call, std::string_view key);
// A required text that must be exactly one of `allowed` (case-sensitive).
[[nodiscard]] Result<std::string> required_choice_arg(const CommandCall& call, std::string_view key,
                                                      std::initializer_list<std::string_view> allowed);

// The texts the layer answers with.
[[nodiscard]] std::string command_not_found_text(std::string_view command);
[[nodiscard]] std::string missing_arg_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string wrong_arg_type_text(std::string_view command, std::string_view key,
                                              ArgType expected);
// "command C: argument K must be one of "a", "b"" (the value itself is not quoted).
[[nodiscard]] std::string invalid_choice_text(std::string_view command, std::string_view key,
                                              std::initializer_list<std::string_view> allowed);

}  // namespace taviscor::platform::webview
