#include "connection_setup.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <sqlite3.h>

#include "env_vfs.hpp"

namespace taviscor::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Switching a new file to WAL needs a moment of exclusive access, and SQLite
// answers "database is locked" at once instead of waiting in its busy
// handler when another connection (say a second process opening the same new
// file) holds a lock. Retry for as long as the busy time-out would wait.
Result<void> enable_wal(Connection& connection, platform::Env& env) {
  const auto deadline = env.monotonic_now() + std::chrono::milliseconds(kBusyTimeoutMs);
  int pause_ms = 1;
  while (true) {
    auto done = connection.execute_script("PRAGMA journal_mode = WAL");
    if (done || (sqlite3_errcode(connection.handle()) & 0xFF) != SQLITE_BUSY ||
        env.monotonic_now() >= deadline) {
      return done;
    }
    env.sleep_for(std::chrono::milliseconds(pause_ms));
    pause_ms = std::min(pause_ms * 2, 50);
  }
}

// The store writes on every path, so a file it can only read is refused at
// once rather than at the first write. SQLite opens a file it cannot write
// (a read-only mount, an immutable file, no write permission) read-only
// without a word; a file whose owner has taken the write permission away is
// refused as well, even where this process could write it anyway (root),
// since no mode is ever widened to make a file writable.
Result<void> check_writable(Connection& connection, const std::filesystem::path& path, platform::Env& env) {
  if (sqlite3_db_readonly(connection.handle(), "main") == 1) {
    return std::unexpected(StoreError::database(
        fmt::format("{} cannot be written (read-only file, file system or permissions)", path.string())));
  }
  auto info = env.stat(path);
  if (info && info->type == platform::FileType::regular && (info->mode & 0200) == 0) {
    return std::unexpected(StoreError::database(
        fmt::format("{} cannot be written (mode {:04o} has no write permission for its owner)", path.string(),
                    info->mode)));
  }
  return {};
}

}  // namespace

Result<Connection> open_configured_connection(const std::filesystem::path& path, OpenMode mode,
                                              platform::Env* env, platform::FileFaults* file_faults) {
  platform::Env& system = platform::env_or_default(env);
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, Connection::open(path, mode, env_vfs_name(file_faults)));
  TAVISCOR_RETURN_IF_ERROR(check_writable(connection, path, system));
  // Foreign keys first: SQLite leaves them off, and the schema relies on them.
  // A page cache of 8 MiB holds what the live views read at every poll (the
  // live tables and their indexes at a few thousand flows a minute); SQLite's
  // 2 MiB would read those pages from the file again each time.
  // A new file gets pages of 8 KiB (an existing one keeps its own; the size
  // is fixed once the log mode below writes the file's header): an audit's
  // rows of 1 to 10 KiB span half as many pages and overflow pages, and the
  // audit writer's commits write half as many log frames, for the same
  // bytes.
  for (const char* pragma :
       {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL",
        "PRAGMA cache_size = -8192", "PRAGMA page_size = 8192"}) {
    if (auto done = connection.execute_script(pragma); !done) {
      return std::unexpected(StoreError::database(fmt::format("{}: {}", pragma, done.error().detail)));
    }
  }
  if (auto done = enable_wal(connection, system); !done) {
    return std::unexpected(
        StoreError::database(fmt::format("PRAGMA journal_mode = WAL: {}", done.error().detail)));
  }
  return connection;
}

Result<void> create_private_file(const std::filesystem::path& path, platform::Env* env) {
  platform::Env& system = platform::env_or_default(env);
  const auto parent = path.parent_path();
  if (!parent.empty() && !system.exists(parent)) {
    if (auto made = system.make_private_dir(parent); !made) {
      return std::unexpected(StoreError::database(
          fmt::format("create {}: {}", parent.string(), platform::errno_text(made.error().code))));
    }
  }
  // Only a file this call creates gets its mode here, and a planted link
  // is not followed.
  if (auto created = system.create_private_file(path, 0600); !created) {
    return std::unexpected(StoreError::database(
        fmt::format("create {}: {}", path.string(), platform::errno_text(created.error().code))));
  }
  return {};
}

void restrict_database_file_modes(const std::filesystem::path& path, platform::Env* env) {
  platform::Env& system = platform::env_or_default(env);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path file = path;
    file += suffix;
    // set_mode never follows a link and leaves SQLite's locks alone. Only
    // ever narrows: group and others lose every permission, the owner keeps
    // what it has (a 0400 file stays 0400, and opening refuses it).
    auto info = system.stat(file);
    if (info && info->type == platform::FileType::regular) (void)system.set_mode(file, info->mode & 0600);
  }
}

}  // namespace taviscor::store
