#pragma once

// Application bundles: the bundle the running program lives in, and the
// values of a bundle's Info.plist.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taviscor/platform/env.hpp"

namespace taviscor::platform {

// The bundle around the running executable: "/A/X.app" for
// "/A/X.app/Contents/MacOS/X"; the executable's own folder when it does not
// lie in a bundle. Nothing when the system cannot tell the executable's path.
[[nodiscard]] std::optional<std::filesystem::path> main_bundle_path(Env& env);

// The text value of `key` in the bundle's "Contents/Info.plist"; nothing when
// the file or the key is missing or the value is not text.
[[nodiscard]] std::optional<std::string> bundle_info_string(Env& env, const std::filesystem::path& bundle,
                                                            std::string_view key);

}  // namespace taviscor::platform
