/*
 * Keeps the delivery state on disk as JSON files: the release state, the journal, the rollback
 * snapshot and the active paths. Loading goes from read_state_file through parse_state to one
 * reader per record, and these readers share read_object for their field rules. Saving builds an
 * ordered JSON value, prints it with pretty and hands it to write_state_file, which replaces the
 * file. StorageLayout ties both directions to its paths and its platform environment, and also
 * gives out the lock for a delivery operation. What the writers emit must stay readable by the
 * matching readers, so a field changes in both.
 */
#include "taviscor/delivery/state.hpp"

#include <functional>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "manifest/document.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/replace_file.hpp"

namespace taviscor::delivery {

namespace {

namespace fs = std::filesystem;
using manifest_doc::Value;
using Type = Value::Type;
using Ordered = nlohmann::ordered_json;
// The readers below report plain text; parse_state turns it into a DeliveryError in one place.
template <class T>
using Read = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

using files::env_error;

// ---- reading ----

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + manifest_doc::describe(value) + ", expected " + std::string(expected);
}

// Walks an object's members: each known name at most once, unknown names
// skipped, then the required names checked in order.
Status read_object(const Value& value, std::string_view record,
                   std::initializer_list<std::pair<std::string_view, bool>> fields,
                   const std::function<Status(std::string_view, const Value&)>& read) {
  if (value.type != Type::object) return std::unexpected(invalid_type(value, record));
  // The views point into value.members, which stays unchanged during the walk. Names that aren't
  // in fields are never recorded, so a repeated unknown name is no error.
  std::vector<std::string_view> seen;
  for (const auto& [key, member] : value.members) {
    bool known = false;
    for (const auto& field : fields) known = known || field.first == key;
    if (!known) continue;
    for (auto name : seen) {
      if (name == key) return std::unexpected("duplicate field `" + key + "` in " + std::string(record));
    }
    seen.push_back(key);
    // The first bad member ends the walk, ahead of the check for missing names: for an
    // InstalledComponent, {"id": 1} is reported as a wrong type, not as a missing version.
    if (auto done = read(key, member); !done) return done;
  }
  // Runs over fields, not over the input, so with several names missing the report is the first in
  // the order of the list: {} gives "missing field `id`" for an InstalledComponent.
  for (const auto& [name, required] : fields) {
    if (!required) continue;
    bool present = false;
    for (auto s : seen) present = present || s == name;
    if (!present)
      return std::unexpected("missing field `" + std::string(name) + "` in " + std::string(record));
  }
  return {};
}

Status text_into(const Value& value, std::string& out) {
  if (value.type != Type::string) return std::unexpected(invalid_type(value, "a string"));
  out = value.text;
  return {};
}

// Null and an absent member both end as an empty optional: null resets out here, while an absent
// member never reaches this function. The other readers of single values refuse null.
Status optional_text_into(const Value& value, std::optional<std::string>& out) {
  if (value.type == Type::null) {
    out.reset();
    return {};
  }
  if (value.type != Type::string) return std::unexpected(invalid_type(value, "a string or null"));
  out = value.text;
  return {};
}

Status bool_into(const Value& value, bool& out) {
  if (value.type != Type::boolean) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.boolean;
  return {};
}

// Reads an object whose keys are data, not field names, so no key is unknown and read_object
// doesn't fit. The first bad value ends the read with out partly filled; the callers then drop the
// whole record.
template <class T>
Status map_into(const Value& value, std::map<std::string, T>& out,
                const std::function<Read<T>(const Value&)>& read_value) {
  if (value.type != Type::object) return std::unexpected(invalid_type(value, "a map"));
  out.clear();
  for (const auto& [key, member] : value.members) {
    auto item = read_value(member);
    if (!item) return std::unexpected(item.error());
    out.insert_or_assign(key, std::move(*item));  // a repeated key: the last wins
  }
  return {};
}

Read<InstalledComponent> read_installed(const Value& value) {
  InstalledComponent out;
  auto done = read_object(value, "struct InstalledComponent", {{"id", true}, {"version", true}},
                          [&](std::string_view key, const Value& v) -> Status {
                            // read_object passes on just the names in its list, so the last branch
                            // needs no test of its own. A field added to the list needs a branch
                            // here too, or it would be read into version.
                            return key == "id" ? text_into(v, out.id) : text_into(v, out.version);
                          });
  if (!done) return std::unexpected(done.error());
  return out;
}

// No field is required, so {} reads as a ReleaseState with its initial values. A field that is
// present must still have the right type: null is accepted for the two texts but not for
// installed_components.
Read<ReleaseState> read_release_state(const Value& value) {
  ReleaseState out;
  auto done = read_object(value, "struct ReleaseState",
                          {{"release_id", false}, {"bundle_version", false}, {"installed_components", false}},
                          [&](std::string_view key, const Value& v) -> Status {
                            if (key == "release_id") return optional_text_into(v, out.release_id);
                            if (key == "bundle_version") return optional_text_into(v, out.bundle_version);
                            return map_into<InstalledComponent>(v, out.installed_components, read_installed);
                          });
  if (!done) return std::unexpected(done.error());
  return out;
}

Read<JournalState> read_journal(const Value& value) {
  JournalState out;
  auto done = read_object(value, "struct JournalState",
                          {{"active_plan_id", false},
                           {"last_completed_step", false},
                           {"pending_bundle_update", false},
                           {"pending_asset_activation", false},
                           {"completed_action_ids", false}},
                          [&](std::string_view key, const Value& v) -> Status {
                            // Absent fields keep the values a new JournalState starts with. The
                            // names with their own test return early; what falls through to the
                            // end is completed_action_ids.
                            if (key == "active_plan_id") return optional_text_into(v, out.active_plan_id);
                            if (key == "last_completed_step")
                              return optional_text_into(v, out.last_completed_step);
                            if (key == "pending_bundle_update")
                              return bool_into(v, out.pending_bundle_update);
                            if (key == "pending_asset_activation")
                              return bool_into(v, out.pending_asset_activation);
                            if (v.type != Type::array) return std::unexpected(invalid_type(v, "a sequence"));
                            for (const auto& item : v.items) {
                              std::string id;
                              // One item that isn't a string fails the whole journal, so a damaged
                              // list is never taken for a shorter one.
                              if (auto t = text_into(item, id); !t) return t;
                              out.completed_action_ids.insert(std::move(id));
                            }
                            return {};
                          });
  if (!done) return std::unexpected(done.error());
  return out;
}

Read<RollbackEntry> read_rollback_entry(const Value& value) {
  RollbackEntry out;
  auto done = read_object(value, "struct RollbackEntry", {{"destination", true}, {"backup_path", false}},
                          [&](std::string_view key, const Value& v) -> Status {
                            // An entry without backup_path, or with null there, is accepted and
                            // leaves the optional empty; destination must be present and a string.
                            return key == "destination" ? text_into(v, out.destination)
                                                        : optional_text_into(v, out.backup_path);
                          });
  if (!done) return std::unexpected(done.error());
  return out;
}

Read<RollbackSnapshot> read_snapshot(const Value& value) {
  RollbackSnapshot out;
  auto done = read_object(value, "struct RollbackSnapshot",
                          {{"release_id", true}, {"previous_release_state", true}, {"entries", true}},
                          [&](std::string_view key, const Value& v) -> Status {
                            if (key == "release_id") return text_into(v, out.release_id);
                            if (key == "entries")
                              return map_into<RollbackEntry>(v, out.entries, read_rollback_entry);
                            // The remaining name is previous_release_state, a nested record with
                            // the same shape as the release state file. Its own fields may be
                            // absent, though the record itself is required.
                            auto state = read_release_state(v);
                            if (!state) return std::unexpected(state.error());
                            out.previous_release_state = std::move(*state);
                            return {};
                          });
  if (!done) return std::unexpected(done.error());
  return out;
}

Read<ActivePaths> read_active_paths_value(const Value& value) {
  ActivePaths out;
  auto done =
      read_object(value, "struct ActivePaths", {{"release_id", false}, {"paths", false}},
                  [&](std::string_view key, const Value& v) -> Status {
                    if (key == "release_id") return optional_text_into(v, out.release_id);
                    // The element reader is a lambda because text_into fills a reference, while
                    // map_into wants a function that returns the value or the error.
                    return map_into<std::string>(v, out.paths, [](const Value& item) -> Read<std::string> {
                      std::string text;
                      if (auto t = text_into(item, text); !t) return std::unexpected(t.error());
                      return text;
                    });
                  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Broken JSON and JSON of the wrong shape both come back as DeliveryError::json. The document
// lives just for this call, so a reader has to copy what it keeps, as text_into does.
template <class T>
Result<T> parse_state(std::string_view text, const std::function<Read<T>(const Value&)>& read) {
  auto document = manifest_doc::parse_json_document(text);
  if (!document) return std::unexpected(DeliveryError::json(document.error()));
  auto value = read(*document);
  if (!value) return std::unexpected(DeliveryError::json(value.error()));
  return std::move(*value);
}

// ---- writing ----

Ordered optional_json(const std::optional<std::string>& text) {
  // An empty optional is written as an explicit null, which optional_text_into reads back as
  // empty. The field is therefore present in the file either way.
  return text ? Ordered(*text) : Ordered(nullptr);
}

// Used for the release state file and for the copy inside a rollback snapshot, so a change here
// alters both. Fields keep the order in which they are set and the components come in map order,
// so equal states print as equal text and write_state_file can find that nothing changed.
Ordered release_state_json(const ReleaseState& state) {
  Ordered out = Ordered::object();
  out["release_id"] = optional_json(state.release_id);
  out["bundle_version"] = optional_json(state.bundle_version);
  Ordered components = Ordered::object();
  for (const auto& [id, component] : state.installed_components) {
    Ordered record = Ordered::object();
    record["id"] = component.id;
    record["version"] = component.version;
    // The entry is filed under the map key while the record carries component.id; neither reading
    // nor writing compares the two.
    components[id] = std::move(record);
  }
  out["installed_components"] = std::move(components);
  return out;
}

std::string pretty(const Ordered& value) {
  // Indents by two spaces and leaves non-ASCII text unescaped. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw from inside a save.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// ---- registry ----

const std::string* ActivePaths::get(std::string_view key) const {
  // The result points into the map: it is null for an unknown key and otherwise stays valid until
  // that entry is removed or the map goes away. Adding other entries doesn't move it.
  const auto found = paths.find(std::string(key));
  return found == paths.end() ? nullptr : &found->second;
}

// For callers that can't go on without the path: an unknown key becomes a path_not_found error
// that names it, where get returns null.
Result<fs::path> ActivePaths::require(std::string_view key) const {
  const std::string* path = get(key);
  if (path == nullptr) return std::unexpected(DeliveryError::path_not_found(std::string(key)));
  return fs::path(*path);
}

Result<ActivePaths> read_active_paths(std::string_view text) {
  return parse_state<ActivePaths>(text, read_active_paths_value);
}

// ---- layout ----

StorageLayout::StorageLayout(fs::path root, platform::Env* env) : root_(std::move(root)), env_(env) {}

namespace {

// The read rule: metadata unavailable means missing; then the whole file as
// UTF-8 JSON.
Result<std::optional<std::string>> read_state_file(platform::Env& env, const fs::path& path) {
  // The empty optional stands for a missing file alone. An existing file with no bytes comes back
  // as an empty string and goes to the parser, and one that can't be read is an error, so neither
  // passes for a first run.
  if (!env.stat(path)) return std::optional<std::string>{};
  auto text = env.read_file(path);
  if (!text) return std::unexpected(env_error(text.error()));
  if (!common::is_valid_utf8(*text)) {
    return std::unexpected(DeliveryError::io(path.string() + ": stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<void> write_state_file(platform::Env& env, const fs::path& path, const std::string& text,
                              platform::Flush flush = platform::Flush::durable) {
  // A bare file name has no parent, and there is no folder to make. Otherwise the folder must
  // exist before the replacement is written, which on a first run it may not.
  if (path.has_parent_path()) {
    if (auto made = env.make_dirs(path.parent_path()); !made) return std::unexpected(env_error(made.error()));
  }
  // An execution saves its state after every step; most saves of a run
  // that changes nothing (a reconciliation) hold what is there already.
  if (auto written = platform::replace_file_when_changed(env, path, text, 0644, flush); !written) {
    return std::unexpected(env_error(written.error()));
  }
  return {};
}

}  // namespace

Result<ReleaseState> StorageLayout::load_release_state() const {
  auto text = read_state_file(platform::env_or_default(env_), release_state_path());
  if (!text) return std::unexpected(std::move(text).error());
  // A missing file yields a new ReleaseState, so a first run needs no setup. A file that is there
  // but doesn't parse is an error and isn't replaced by the default.
  if (!*text) return ReleaseState{};
  return parse_state<ReleaseState>(**text, read_release_state);
}

Result<void> StorageLayout::save_release_state(const ReleaseState& state) const {
  return write_state_file(platform::env_or_default(env_), release_state_path(),
                          pretty(release_state_json(state)));
}

Result<JournalState> StorageLayout::load_journal() const {
  auto text = read_state_file(platform::env_or_default(env_), journal_path());
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return JournalState{};
  return parse_state<JournalState>(**text, read_journal);
}

// The one save here that lets its caller choose the flush; the others use the durable default of
// write_state_file. The whole journal is written each time, not just the step that was added.
Result<void> StorageLayout::save_journal(const JournalState& journal, platform::Flush flush) const {
  Ordered out = Ordered::object();
  out["active_plan_id"] = optional_json(journal.active_plan_id);
  out["last_completed_step"] = optional_json(journal.last_completed_step);
  out["pending_bundle_update"] = journal.pending_bundle_update;
  out["pending_asset_activation"] = journal.pending_asset_activation;
  Ordered ids = Ordered::array();
  for (const auto& id : journal.completed_action_ids) ids.push_back(id);
  out["completed_action_ids"] = std::move(ids);
  return write_state_file(platform::env_or_default(env_), journal_path(), pretty(out), flush);
}

Result<std::optional<RollbackSnapshot>> StorageLayout::load_rollback_snapshot() const {
  auto text = read_state_file(platform::env_or_default(env_), rollback_snapshot_path());
  if (!text) return std::unexpected(std::move(text).error());
  // Here a missing file is a normal answer, passed on as an empty optional, so the caller can tell
  // "no snapshot" from a snapshot without entries.
  if (!*text) return std::optional<RollbackSnapshot>{};
  auto snapshot = parse_state<RollbackSnapshot>(**text, read_snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  return std::optional<RollbackSnapshot>(std::move(*snapshot));
}

Result<void> StorageLayout::save_rollback_snapshot(const RollbackSnapshot& snapshot) const {
  Ordered out = Ordered::object();
  out["release_id"] = snapshot.release_id;
  out["previous_release_state"] = release_state_json(snapshot.previous_release_state);
  Ordered entries = Ordered::object();
  for (const auto& [id, entry] : snapshot.entries) {
    Ordered record = Ordered::object();
    // JSON text has to be UTF-8 while a path may hold other bytes, so both path strings are
    // converted before they go into the value.
    record["destination"] = common::replace_invalid_utf8(entry.destination);
    record["backup_path"] =
        entry.backup_path ? Ordered(common::replace_invalid_utf8(*entry.backup_path)) : Ordered(nullptr);
    entries[id] = std::move(record);
  }
  out["entries"] = std::move(entries);
  return write_state_file(platform::env_or_default(env_), rollback_snapshot_path(), pretty(out));
}

Result<void> StorageLayout::delete_rollback_snapshot() const {
  platform::Env& env = platform::env_or_default(env_);
  const fs::path path = rollback_snapshot_path();
  // Nothing to delete counts as success, so the call can be repeated.
  if (!env.stat(path)) return {};
  if (auto removed = env.remove(path); !removed) return std::unexpected(env_error(removed.error()));
  return {};
}

Result<void> StorageLayout::sync_state_dir() const {
  // Acts on the folder, not on the files in it; the contents of each file are flushed, or not, by
  // the save that wrote it.
  if (auto synced = platform::env_or_default(env_).sync_folder(state_dir()); !synced)
    return std::unexpected(env_error(synced.error()));
  return {};
}

fs::path StorageLayout::active_paths_file(const std::optional<fs::path>& explicit_path) const {
  // The first usable source wins: the argument, then the environment variable, then the default.
  // The argument is taken as it is, but a variable that is blank or not valid UTF-8 counts as
  // unset, so a value of two spaces leads to the default path and not to an error.
  if (explicit_path) return *explicit_path;
  if (auto value = platform::get_env(kActivePathsPathVariable);
      value && common::is_valid_utf8(*value) && !common::is_blank(*value)) {
    return fs::path(*value);
  }
  return default_active_paths_path();
}

Result<void> StorageLayout::save_active_paths(const ActivePaths& paths,
                                              const std::optional<fs::path>& explicit_path) const {
  Ordered out = Ordered::object();
  out["release_id"] = optional_json(paths.release_id);
  Ordered map = Ordered::object();
  for (const auto& [key, path] : paths.paths) map[key] = path;
  out["paths"] = std::move(map);
  // The target is chosen by active_paths_file at the time of the save, so a change of the
  // environment variable between two calls sends them to different files. The text written has the
  // shape read_active_paths accepts.
  return write_state_file(platform::env_or_default(env_), active_paths_file(explicit_path), pretty(out));
}

Result<platform::FileLock> StorageLayout::lock() const {
  platform::Env& env = platform::env_or_default(env_);
  // The root folder is made before the lock is tried, so locking works as the very first operation
  // on a new root.
  if (auto made = env.make_dirs(root_); !made) return std::unexpected(env_error(made.error()));
  // Tries once and doesn't wait; a failure goes back to the caller with the system's message
  // added. The load and save methods don't take this lock themselves, so whoever needs them to act
  // as one unit must hold the returned FileLock, which the caller owns, across all the calls.
  auto lock = platform::FileLock::try_acquire(lock_path());
  if (!lock) {
    return std::unexpected(DeliveryError::io("another delivery operation holds " + lock_path().string() +
                                             ": " + lock.error().message()));
  }
  return std::move(*lock);
}

}  // namespace taviscor::delivery
