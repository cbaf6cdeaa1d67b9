#pragma once

// The engine's state files in "state" under the delivery root, and the
// active paths registry.
//
// Rules shared by every file: a file whose metadata cannot be read counts as
// missing and gives the type's default; a present file must be UTF-8 JSON of
// the file's type (unknown members skipped, a repeated known member refused,
// map keys may repeat and the last wins); a save writes pretty-printed JSON
// (two blanks of indentation, members in declared order, map keys ascending,
// no final line feed) to a temporary file beside the target, flushes it and
// renames it over the old file, so a crash leaves the old or the new file,
// never a partial one.
//
// Plain blocking calls; they take no lock. Executions hold `lock()` so that
// two of them, or an execution and another writer, never share one root.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "taviscor/delivery/error.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/file_lock.hpp"
#include "taviscor/platform/replace_file.hpp"

namespace taviscor::delivery {

struct InstalledComponent {
  std::string id;
  std::string version;
  friend bool operator==(const InstalledComponent&, const InstalledComponent&) = default;
};

struct ReleaseState {
  std::optional<std::string> release_id;
  std::optional<std::string> bundle_version;
  std::map<std::string, InstalledComponent> installed_components;
  friend bool operator==(const ReleaseState&, const ReleaseState&) = default;
};

struct JournalState {
  std::optional<std::string> active_plan_id;
  std::optional<std::string> last_completed_step;
  bool pending_bundle_update = false;
  bool pending_asset_activation = false;  // kept as loaded; nothing sets it
  std::set<std::string> completed_action_ids;
  friend bool operator==(const JournalState&, const JournalState&) = default;
};

struct RollbackEntry {
  std::string destination;
  std::optional<std::string> backup_path;
  friend bool operator==(const RollbackEntry&, const RollbackEntry&) = default;
};

struct RollbackSnapshot {
  std::string release_id;
  ReleaseState previous_release_state;
  std::map<std::string, RollbackEntry> entries;
  friend bool operator==(const RollbackSnapshot&, const RollbackSnapshot&) = default;
};

// Where things are: logical path keys to file-system paths, stamped with the
// release they belong to.
struct ActivePaths {
  std::optional<std::string> release_id;
  std::map<std::string, std::string> paths;

  // Exact, case-sensitive lookup.
  [[nodiscard]] const std::string* get(std::string_view key) const;
  // The path, or PathNotFound carrying the key.
  [[nodiscard]] Result<std::filesystem::path> require(std::string_view key) const;
  friend bool operator==(const ActivePaths&, const ActivePaths&) = default;
};

// Reads a registry document (a template the host prepares).
[[nodiscard]] Result<ActivePaths> read_active_paths(std::string_view text);

// The environment variable that redirects the registry file.
inline constexpr std::string_view kActivePathsPathVariable = "TAVISCOR_DELIVERY_ACTIVE_PATHS_PATH";

class StorageLayout {
 public:
  // Touches no file. `env` nullptr: the real system.
  explicit StorageLayout(std::filesystem::path root, platform::Env* env = nullptr);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path state_dir() const { return root_ / "state"; }
  [[nodiscard]] std::filesystem::path release_state_path() const {
    return state_dir() / "release_state.json";
  }
  [[nodiscard]] std::filesystem::path journal_path() const { return state_dir() / "journal.json"; }
  [[nodiscard]] std::filesystem::path rollback_snapshot_path() const {
    return state_dir() / "rollback_snapshot.json";
  }
  [[nodiscard]] std::filesystem::path default_active_paths_path() const {
    return state_dir() / "active_paths.json";
  }
  [[nodiscard]] std::filesystem::path lock_path() const { return root_ / "delivery.lock"; }

  [[nodiscard]] Result<ReleaseState> load_release_state() const;
  [[nodiscard]] Result<void> save_release_state(const ReleaseState& state) const;
  [[nodiscard]] Result<JournalState> load_journal() const;
  // `ordered`: a record of a run in progress, which a restart does not need
  // (it undoes an interrupted run from its rollback snapshot whatever the
  // journal names): replaced whole, not flushed. The record after the
  // commit is durable.
  [[nodiscard]] Result<void> save_journal(const JournalState& journal,
                                          platform::Flush flush = platform::Flush::durable) const;
  [[nodiscard]] Result<std::optional<RollbackSnapshot>> load_rollback_snapshot() const;
  [[nodiscard]] Result<void> save_rollback_snapshot(const RollbackSnapshot& snapshot) const;
  [[nodiscard]] Result<void> delete_rollback_snapshot() const;
  // Makes the state folder's removals and renames durable.
  [[nodiscard]] Result<void> sync_state_dir() const;

  // Writes the registry to `explicit_path`, else to the file the environment
  // variable names (when set, valid UTF-8 and not blank; used untrimmed),
  // else to "active_paths.json" in "state".
  [[nodiscard]] Result<void> save_active_paths(
      const ActivePaths& paths, const std::optional<std::filesystem::path>& explicit_path) const;
  // The file `save_active_paths` would write.
  [[nodiscard]] std::filesystem::path active_paths_file(
      const std::optional<std::filesystem::path>& explicit_path) const;

  // Takes the root's exclusive lock without waiting; Io when another holder
  // has it. Held until the value is destroyed.
  [[nodiscard]] Result<platform::FileLock> lock() const;

 private:
  std::filesystem::path root_;
  platform::Env* env_;
};

}  // namespace taviscor::delivery
