#pragma once

// Versioned schema migrations with checksums.
//
// One bookkeeping table, "_schema_migrations", records every applied version
// with its description, the time, a success flag, the SHA-384 of its SQL
// text and the nanoseconds it took. Two lists write it:
//  - `store_migrations()`: the store's versions 1001..1020, run by
//    TaviscorStore::migrate. Applied versions it does not know (the older
//    schema's 1..11, or a newer program's) are ignored.
//  - `framework_migrations()`: the older schema's 1..11 followed by the same
//    1001..1020 texts (descriptions with underscores), run when the
//    application preloads "sqlite:taviscor.db". Strict: an applied version
//    it does not know is an error.
// Versions 1001..1020 carry the identical SQL in both lists, so either list
// accepts what the other applied.
//
// Each pending version runs in its own BEGIN IMMEDIATE transaction together
// with its bookkeeping row; inside it the bookkeeping is read again, so two
// processes opening one file at once never both apply a version (the second
// waits for the write lock, then finds the version recorded).
//
// All calls block on the database: run them on a blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "taviscor/platform/env.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // one or more ";"-separated statements, run as one script
};

inline constexpr std::string_view kMigrationsTable = "_schema_migrations";

enum class UnknownVersions {
  ignore,  // the store's list
  reject,  // the framework's list
};

// The store's twenty versions, 1001..1020, ascending.
[[nodiscard]] std::span<const Migration> store_migrations();

// The 31-entry list: 1..11, then 1001..1020, ascending.
[[nodiscard]] std::span<const Migration> framework_migrations();

using Checksum = std::array<unsigned char, 48>;

// SHA-384 of the exact bytes of `sql`.
[[nodiscard]] Checksum migration_checksum(std::string_view sql);
[[nodiscard]] std::string checksum_hex(const Checksum& checksum);

// Applies `migrations` (ascending by version) on `connection`:
//  1. creates the bookkeeping table when missing;
//  2. fails when any recorded version has success false;
//  3. with UnknownVersions::reject, fails when a recorded version is not in
//     the list;
//  4. fails when a recorded version's checksum differs from the list's;
//  5. applies each version not yet recorded, one transaction each.
// Every failure is StoreError::Migration; versions committed before it stay.
[[nodiscard]] Result<void> apply_migrations(Connection& connection, std::span<const Migration> migrations,
                                            UnknownVersions unknown);

// What the page host's SQL plugin runs when it preloads the database:
// creates the parent directory when missing (mode 0700) and the file when
// missing (mode 0600 from its creation, so the "-wal" and "-shm" files that
// SQLite derives from it are 0600 too), opens it with the store's connection
// set-up, and applies `framework_migrations()` strictly. Blocking.
// Fails with StoreError::Database (directory, file or connection) or
// StoreError::Migration.
[[nodiscard]] Result<void> run_framework_migrations(const std::filesystem::path& database_file,
                                                    platform::Env* env = nullptr);

}  // namespace taviscor::store
