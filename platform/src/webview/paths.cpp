#include "taviscor/platform/webview/paths.hpp"

#include <unistd.h>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::platform::webview {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(std::string_view name) {
  auto v = get_env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

Result<fs::path> home() {
  auto h = home_dir();
  if (!h) return std::unexpected(AppError{"home directory not found"});
  return fs::path(*h);
}

// The folder of this process's executable, as the system records it.
Result<fs::path> executable_dir() {
  const auto exe = default_env().process_path(static_cast<int>(::getpid()));
  if (!exe) return std::unexpected(AppError{"resource directory not found: the executable cannot be told"});
  return fs::path(*exe).parent_path();
}

}  // namespace

Result<fs::path> PathResolver::resolve(BaseDirectory base) const {
  if (base == BaseDirectory::resource) {
    if (overrides_.resource_dir) return *overrides_.resource_dir;
    if (overrides_.root) return *overrides_.root / "resources";
    return executable_dir();
  }
  if (overrides_.root) {
    const fs::path& r = *overrides_.root;
    switch (base) {
      case BaseDirectory::app_data:
        return r / "data" / identifier_;
      case BaseDirectory::app_local_data:
        return r / "local-data" / identifier_;
      case BaseDirectory::app_config:
        return r / "config" / identifier_;
      case BaseDirectory::app_cache:
        return r / "cache" / identifier_;
      case BaseDirectory::app_log:
        return r / "logs" / identifier_;
      case BaseDirectory::home:
        return r / "home";
      case BaseDirectory::resource:
        break;
    }
  }
  if (base == BaseDirectory::home) return home();
  if (identifier_.empty()) return std::unexpected(AppError{"the application has no identifier"});
  auto under = [&](std::string_view var, const char* fallback) -> Result<fs::path> {
    if (auto d = xdg(var)) return *d / identifier_;
    auto h = home();
    if (!h) return std::unexpected(h.error());
    return *h / fallback / identifier_;
  };
  switch (base) {
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data:
      return under("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::app_config:
      return under("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::app_cache:
      return under("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::app_log: {
      auto d = under("XDG_DATA_HOME", ".local/share");
      if (!d) return d;
      return *d / "logs";
    }
    case BaseDirectory::home:
    case BaseDirectory::resource:
      break;
  }
  return std::unexpected(AppError{"unknown base directory"});
}

}  // namespace taviscor::platform::webview
