#pragma once

// The active component layout: one map from logical path keys to absolute
// paths, resolved from the development active-paths template for this
// machine, and the delivery layout every flow starts from.
//
//   auto paths = resolve_delivery_paths(app.path(), sources.dev_release_dir);
//   paths->active_paths.get("pipeline_config_path");

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "taviscor/delivery/state.hpp"
#include "taviscor/platform/webview/paths.hpp"

namespace taviscor::desktop::delivery_bridge {

struct DeliveryPaths {
  std::filesystem::path delivery_root;
  std::filesystem::path manifest_path;      // state/dev.manifest.resolved.json
  std::filesystem::path active_paths_path;  // state/dev.active_paths.resolved.json: also the registry
  delivery::ActivePaths active_paths;
};

inline constexpr std::string_view kDevActivePathsFile = "dev.active_paths.json";
inline constexpr std::string_view kDevManifestFile = "dev.manifest.json";

// The built-in development active-paths template.
[[nodiscard]] std::string_view built_in_active_paths_template();

// One placeholder of one path value: none when the value does not start
// with it (alone, or followed by "/"), else the value with the placeholder
// replaced by `directory`.
[[nodiscard]] std::optional<std::string> resolve_base_directory_placeholder(
    std::string_view value, std::string_view placeholder, const std::filesystem::path& directory);

// The layout: the release folder's active-paths template (else the built-in
// one) with its base-directory placeholders resolved. Writes nothing.
[[nodiscard]] std::expected<DeliveryPaths, std::string> resolve_delivery_paths(
    const platform::webview::PathResolver& resolver,
    const std::optional<std::filesystem::path>& dev_release_dir);

}  // namespace taviscor::desktop::delivery_bridge
