#pragma once

// Opening a configured connection and keeping the database files private.

#include <filesystem>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/file_faults.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store {

// Opens `path` and runs the per-connection set-up: foreign keys on, then
// busy_timeout 5000, synchronous NORMAL, journal_mode WAL. A file that cannot
// be written (read-only file system, immutable file, no write permission for
// its owner) is refused before the set-up. A connection whose set-up fails
// is closed and never returned. StoreError::Database on failure.
// Files and the busy wait go through `env` (nullptr: the real system);
// SQLite's own file I/O asks `file_faults` when there is one.
[[nodiscard]] Result<Connection> open_configured_connection(const std::filesystem::path& path,
                                                            OpenMode mode = OpenMode::read_write,
                                                            platform::Env* env = nullptr,
                                                            platform::FileFaults* file_faults = nullptr);

// Creates `path` with mode 0600 when it does not exist (never wider, whatever
// the umask), and its parent directory with mode 0700 when missing. An
// existing file is left as it is. StoreError::Database on failure.
[[nodiscard]] Result<void> create_private_file(const std::filesystem::path& path,
                                               platform::Env* env = nullptr);

// Takes every permission of group and others off the database file and its
// "-wal" and "-shm" files where they exist (0644 becomes 0600); never adds
// one, so a file the owner made read-only stays so. Failures are ignored:
// the files keep their modes.
void restrict_database_file_modes(const std::filesystem::path& path, platform::Env* env = nullptr);

}  // namespace taviscor::store
