#pragma once

// The transparent-proxy system extension packaged in the app's bundle, in
// "Contents/Library/SystemExtensions": the first entry there that is not
// hidden (the bundle holds exactly one).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "taviscor/platform/env.hpp"

namespace taviscor::extension_host {

inline constexpr std::string_view kSystemExtensionsFolder = "Contents/Library/SystemExtensions";
// The provider's identifier when the extension bundle declares none.
inline constexpr std::string_view kFallbackExtensionId = "com.taviscor.desktop.extension";

struct ExtensionBundle {
  std::filesystem::path path;
  std::optional<std::string> identifier;  // its CFBundleIdentifier
};

// Which fatal texts a failed lookup gives: the command line says only that
// none was found when the folder cannot be listed; the window names the
// folder and the error.
enum class LookupMessages : std::uint8_t { command_line, window };

// The extension bundle, or the fatal text (for standard error, then exit 1):
// "Failed to find any system extensions", "Failed to get the contents of
// URL: error" (window only), "Failed to create a bundle with URL URL".
[[nodiscard]] std::expected<ExtensionBundle, std::string> find_extension_bundle(
    platform::Env& env, const std::filesystem::path& main_bundle, LookupMessages messages);

// The absolute file URL of `path` ("file:///A/B%20C/", a trailing slash for
// a folder).
[[nodiscard]] std::string file_url(const std::filesystem::path& path, bool is_folder);

}  // namespace taviscor::extension_host
