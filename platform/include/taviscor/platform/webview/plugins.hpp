#pragma once

// The framework plugins the desktop application registers, in this order:
// updater, shell, file system, SQL. Each registers its managed state so that
// commands and tasks reach it by type.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/platform/webview/app.hpp"

namespace taviscor::platform::webview {

// --- SQL -----------------------------------------------------------------

// Brings the database file to its current schema (creating it when missing).
// The store supplies it: its migration list and runner.
using SqlMigrationRunner = std::function<Result<void>(const std::filesystem::path& database_file)>;

struct SqlDatabase {
  std::string url;  // "sqlite:taviscor.db": a file name in the application data folder
  SqlMigrationRunner run_migrations;
};

// Managed state of the SQL plugin: the files it preloaded.
struct SqlPluginState {
  std::vector<std::pair<std::string, std::filesystem::path>> preloaded;  // url, file
};

// At build, for every URL in the settings' "preload" list: creates the
// application data folder and runs that database's migrations. A preloaded
// URL without a database entry, or a failed run, fails the build.
[[nodiscard]] Plugin sql_plugin(std::vector<SqlDatabase> databases);

// The file of "sqlite:NAME" under `app_data_dir`; fails for another scheme or
// a name that leaves the folder.
[[nodiscard]] Result<std::filesystem::path> sqlite_url_path(const std::string& url,
                                                            const std::filesystem::path& app_data_dir);

// --- shell ---------------------------------------------------------------

// Opens links in the system's handler; the Linux stand-in records them (and
// prints them) unless an opener is given.
using LinkOpener = std::function<Result<void>(const std::string& url)>;

// Managed state of the shell plugin.
class ShellPluginState {
 public:
  ShellPluginState(bool open_allowed, LinkOpener opener)
      : open_allowed_(open_allowed), opener_(std::move(opener)) {}
  ShellPluginState(ShellPluginState&& other) noexcept
      : open_allowed_(other.open_allowed_),
        opener_(std::move(other.opener_)),
        opened_(std::move(other.opened_)) {}
  // Opens `url` after the context's link check; never through a shell.
  [[nodiscard]] Result<void> open(const AppHandle& app, const std::string& url);
  [[nodiscard]] std::vector<std::string> opened() const;

 private:
  bool open_allowed_;
  LinkOpener opener_;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;  // guarded by mutex_
};

[[nodiscard]] Plugin shell_plugin(LinkOpener opener = nullptr);

// --- file system ---------------------------------------------------------

// Managed state of the file-system plugin: the folders page file operations
// may touch (configuration, data, local data, cache, logs; each with
// everything below it).
struct FsPluginState {
  std::vector<std::filesystem::path> scope;
  // Whether `path` lies inside the scope (after resolving "." and "..").
  [[nodiscard]] bool allows(const std::filesystem::path& path) const;
};

[[nodiscard]] Plugin fs_plugin();

// --- updater -------------------------------------------------------------

struct UpdateInfo {
  std::string version;
  std::string date;
  std::string notes;
  std::string download_url;
  std::string signature;
};

// The self-updater, implemented by the delivery bridge.
class Updater {
 public:
  virtual ~Updater() = default;
  // Asks `endpoint` for an update newer than `current_version`; none when up to date.
  [[nodiscard]] virtual Result<std::optional<UpdateInfo>> check(const std::string& endpoint,
                                                                const std::string& current_version) = 0;
  // Downloads, verifies against the configured public key and installs.
  [[nodiscard]] virtual Result<void> download_and_install(
      const UpdateInfo& update,
      std::function<void(std::size_t received, std::optional<std::size_t> total)> progress) = 0;
};

// Managed state of the updater plugin: its settings and the implementation.
struct UpdaterPluginState {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::shared_ptr<Updater> updater;  // null until the delivery bridge supplies one
};

[[nodiscard]] Plugin updater_plugin(std::shared_ptr<Updater> updater = nullptr);

// The self-updater of the simulated Mac, what Linux runs. `check` asks the
// endpoint over HTTP(S): 204 is no update, 200 a JSON object {"version",
// "url", "signature", "notes", "pub_date"}, offered when its version is newer
// than the running one. `download_and_install` downloads the package (a
// gzip-compressed tar of the bundle's contents, reported chunk by chunk),
// checks its minisign signature (base64 of the signature file) with the key,
// and puts the package's contents in place of `bundle_dir` with one rename
// (the old bundle stays when anything fails). Blocking; thread-safe.
struct SimulatedUpdaterOptions {
  std::string pubkey;                // the plugin setting: base64 of a minisign public-key file
  std::filesystem::path bundle_dir;  // empty: installations are refused
  std::string ca_file;               // extra trusted certificates (PEM) for https; empty: the system's
};
[[nodiscard]] std::shared_ptr<Updater> simulated_updater(SimulatedUpdaterOptions options);

}  // namespace taviscor::platform::webview
