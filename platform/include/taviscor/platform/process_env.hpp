#pragma once

// The process environment. Several threads read and write it, and the C
// library's getenv/setenv are not safe against each other, so every access in
// the system goes through this module, which holds one lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taviscor::platform {

// The variable's value, or nothing when it is unset.
std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// "NAME=value" entries of the whole environment, for an explicit child
// process environment.
std::vector<std::string> env_snapshot();

// The user's home directory: HOME when set and not empty, else the account
// database entry of the current user, else nothing.
std::optional<std::string> home_dir();

}  // namespace taviscor::platform
