#pragma once

// The path resolver: the application's per-user directories, named after its
// identifier. On Linux they follow the XDG base directories; a root override
// puts every one of them under one folder (tests, a person's trial run).

#include <filesystem>
#include <optional>
#include <string>

#include "taviscor/platform/webview/types.hpp"

namespace taviscor::platform::webview {

enum class BaseDirectory { app_data, app_local_data, app_config, app_cache, app_log, resource, home };

struct PathOverrides {
  std::optional<std::filesystem::path> root;          // data, config, logs, home... below it
  std::optional<std::filesystem::path> resource_dir;  // default: the executable's folder
};

// Resolves without creating anything. Thread-safe (reads the environment
// through the locked process environment).
class PathResolver {
 public:
  PathResolver() = default;
  PathResolver(std::string identifier, PathOverrides overrides)
      : identifier_(std::move(identifier)), overrides_(std::move(overrides)) {}

  [[nodiscard]] Result<std::filesystem::path> resolve(BaseDirectory base) const;
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const {
    return resolve(BaseDirectory::app_data);
  }
  [[nodiscard]] Result<std::filesystem::path> app_local_data_dir() const {
    return resolve(BaseDirectory::app_local_data);
  }
  [[nodiscard]] Result<std::filesystem::path> app_config_dir() const {
    return resolve(BaseDirectory::app_config);
  }
  [[nodiscard]] Result<std::filesystem::path> app_cache_dir() const {
    return resolve(BaseDirectory::app_cache);
  }
  [[nodiscard]] Result<std::filesystem::path> app_log_dir() const { return resolve(BaseDirectory::app_log); }
  [[nodiscard]] Result<std::filesystem::path> resource_dir() const {
    return resolve(BaseDirectory::resource);
  }
  [[nodiscard]] Result<std::filesystem::path> home_dir() const { return resolve(BaseDirectory::home); }

  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
  PathOverrides overrides_;
};

}  // namespace taviscor::platform::webview
