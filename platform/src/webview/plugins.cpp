#include "taviscor/platform/webview/plugins.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "taviscor/common/result.hpp"
#include "taviscor/platform/webview/permissions.hpp"

namespace taviscor::platform::webview {
namespace {
namespace fs = std::filesystem;

bool path_within(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}
}  // namespace

// --- SQL -----------------------------------------------------------------

Result<fs::path> sqlite_url_path(const std::string& url, const fs::path& app_data_dir) {
  constexpr std::string_view kScheme = "sqlite:";
  if (!url.starts_with(kScheme))
    return std::unexpected(AppError{fmt::format("unsupported database URL {}", url)});
  const fs::path name(url.substr(kScheme.size()));
  if (name.empty() || name.is_absolute()) {
    return std::unexpected(AppError{fmt::format("database URL {} must name a file", url)});
  }
  const fs::path file = (app_data_dir / name).lexically_normal();
  if (!path_within(app_data_dir.lexically_normal(), file) || file == app_data_dir.lexically_normal()) {
    return std::unexpected(AppError{fmt::format("database URL {} leaves the data folder", url)});
  }
  return file;
}

Plugin sql_plugin(std::vector<SqlDatabase> databases) {
  return Plugin{"sql",
                [databases = std::move(databases)](const AppHandle& app,
                                                   const nlohmann::json& settings) -> Result<void> {
                  SqlPluginState state;
                  const nlohmann::json preload = settings.is_object()
                                                     ? settings.value("preload", nlohmann::json::array())
                                                     : nlohmann::json::array();
                  if (!preload.is_array()) return std::unexpected(AppError{"\"preload\" must be a list"});
                  for (const auto& entry : preload) {
                    if (!entry.is_string())
                      return std::unexpected(AppError{"\"preload\" entries must be database URLs"});
                    const std::string url = entry.get<std::string>();
                    auto db = std::find_if(databases.begin(), databases.end(),
                                           [&](const SqlDatabase& d) { return d.url == url; });
                    if (db == databases.end() || !db->run_migrations) {
                      return std::unexpected(AppError{fmt::format("no migrations registered for {}", url)});
                    }
                    TAVISCOR_ASSIGN_OR_RETURN(fs::path data_dir, app.path().app_data_dir());
                    std::error_code ec;
                    fs::create_directories(data_dir, ec);
                    if (ec)
                      return std::unexpected(
                          AppError{fmt::format("cannot create {}: {}", data_dir.string(), ec.message())});
                    TAVISCOR_ASSIGN_OR_RETURN(fs::path file, sqlite_url_path(url, data_dir));
                    if (auto done = db->run_migrations(file); !done) {
                      return std::unexpected(
                          AppError{fmt::format("migrating {} failed: {}", url, done.error().message)});
                    }
                    state.preloaded.emplace_back(url, file);
                  }
                  if (!app.manage(std::move(state)))
                    return std::unexpected(AppError{"SQL plugin registered twice"});
                  return {};
                }};
}

// --- shell ---------------------------------------------------------------

namespace {

// C0 controls, DEL, and C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in
// UTF-8): a terminal or an opener may act on any of them.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<void> ShellPluginState::open(const AppHandle& app, const std::string& url) {
  if (!open_allowed_) return std::unexpected(AppError{"opening links is not enabled"});
  if (has_control_character(url)) return std::unexpected(AppError{"this link may not be opened"});
  TAVISCOR_RETURN_IF_ERROR(check_open_link(app.context().permissions, url));
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
  }
  if (opener_) return opener_(url);
  // This machine has no desktop to hand the link to: the person sees it.
  std::fprintf(stdout, "[PageHost] open link: %s\n", url.c_str());
  std::fflush(stdout);
  return {};
}

std::vector<std::string> ShellPluginState::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

Plugin shell_plugin(LinkOpener opener) {
  return Plugin{
      "shell",
      [opener = std::move(opener)](const AppHandle& app, const nlohmann::json& settings) -> Result<void> {
        const bool open = settings.is_object() && settings.value("open", false);
        if (!app.manage(ShellPluginState(open, opener)))
          return std::unexpected(AppError{"shell plugin registered twice"});
        return {};
      }};
}

// --- file system ---------------------------------------------------------

bool FsPluginState::allows(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  // Symbolic links are followed for the part of the path that exists, so a
  // link inside the scope cannot point out of it.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return std::any_of(scope.begin(), scope.end(), [&](const fs::path& dir) {
    std::error_code e;
    const fs::path d = fs::weakly_canonical(dir, e);
    return !e && path_within(d, real);
  });
}

Plugin fs_plugin() {
  return Plugin{"fs", [](const AppHandle& app, const nlohmann::json&) -> Result<void> {
                  FsPluginState state;
                  for (BaseDirectory b :
                       {BaseDirectory::app_config, BaseDirectory::app_data, BaseDirectory::app_local_data,
                        BaseDirectory::app_cache, BaseDirectory::app_log}) {
                    TAVISCOR_ASSIGN_OR_RETURN(fs::path dir, app.path().resolve(b));
                    if (std::find(state.scope.begin(), state.scope.end(), dir) == state.scope.end())
                      state.scope.push_back(dir);
                  }
                  if (!app.manage(std::move(state)))
                    return std::unexpected(AppError{"file-system plugin registered twice"});
                  return {};
                }};
}

// --- updater -------------------------------------------------------------

Plugin updater_plugin(std::shared_ptr<Updater> updater) {
  return Plugin{
      "updater",
      [updater = std::move(updater)](const AppHandle& app, const nlohmann::json& settings) -> Result<void> {
        UpdaterPluginState state;
        state.updater = updater;
        if (settings.is_object()) {
          for (const auto& e : settings.value("endpoints", nlohmann::json::array())) {
            if (e.is_string()) state.endpoints.push_back(e.get<std::string>());
          }
          state.pubkey = settings.value("pubkey", std::string());
        }
        if (!app.manage(std::move(state)))
          return std::unexpected(AppError{"updater plugin registered twice"});
        return {};
      }};
}

}  // namespace taviscor::platform::webview
