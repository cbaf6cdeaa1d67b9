#pragma once

// Pieces of the store's opening: the schema probe, the one-time rebuild of
// the two context tables whose foreign keys an older file may still point at
// the old `apps` and `hosts` tables, and two small pure helpers.
//
// TaviscorStore::migrate runs the repair after the migration list; nothing
// else needs to call it. All database calls block.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/store/error.hpp"
#include "taviscor/store/pool.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

// What one import of an older table did, for the opening's log lines.
struct LegacyImport {
  std::uint64_t imported = 0;  // rows stored by this run
  // Rows left where they are in the older table because SQLite cannot read
  // their timestamp: nothing of them is lost, and a later version may still
  // import them.
  std::uint64_t kept_unreadable = 0;
  // The write-ahead log could not be emptied after the import (another
  // connection was reading): its older frames may hold the old content
  // until SQLite reuses the log.
  bool checkpoint_busy = false;

  friend bool operator==(const LegacyImport&, const LegacyImport&) = default;
};

// Empties the write-ahead log into the main file ("PRAGMA
// wal_checkpoint(TRUNCATE)"); false when another connection kept it from
// completing. StoreError::Database when the statement itself fails.
[[nodiscard]] Result<bool> truncate_write_ahead_log(Connection& connection);

// True when the schema has a table named exactly `name`. The name is bound
// as a parameter. StoreError::Database on failure.
[[nodiscard]] Result<bool> table_exists(Connection& connection, std::string_view name);
[[nodiscard]] Result<bool> table_exists(const TaviscorStore& store, std::string_view name);

// One row of SQLite's foreign-key list of a table.
struct ForeignKeyListRow {
  std::int64_t id = 0;            // the constraint's number within the table
  std::int64_t seq = 0;           // the column's place within a compound key
  std::string table;              // the referenced table
  std::string from;               // the referencing column
  std::optional<std::string> to;  // the referenced column; none: its primary key
};

// The foreign-key list of `table`, in SQLite's order. StoreError::Database.
[[nodiscard]] Result<std::vector<ForeignKeyListRow>> foreign_key_list(Connection& connection,
                                                                      std::string_view table);

// True when some row references a table other than exactly "registries"
// (byte-wise, case-sensitive); false when all do or there are no rows.
[[nodiscard]] bool registries_foreign_key_check(std::span<const ForeignKeyListRow> rows);

// Rebuilds `audit_trails` and `live_monitoring` with their app and host keys
// referencing `registries`, when the file still has the older keys:
//  - nothing happens (no statement after the two foreign-key lists) when
//    either table is missing, or `audit_trails` references only
//    `registries` and `live_monitoring` has exactly two keys to it;
//  - otherwise, with foreign-key enforcement off on this connection only,
//    one BEGIN IMMEDIATE transaction copies `apps` and `hosts` into
//    `registries`, adds items for orphaned app and host ids ("legacy-app:",
//    "legacy-host:" keys), rebuilds both tables keeping every row (a live
//    row whose trail is gone keeps its row with trail_id NULL), and restores
//    their indexes; enforcement is switched back on after it.
// On failure the transaction is rolled back and enforcement switched back on
// (their own failures ignored), and the first error is returned as
// StoreError::Database. A connection inside a transaction is refused
// (StoreError::Database) before anything changes.
[[nodiscard]] Result<void> repair_context_foreign_keys_to_registries(Connection& connection);

// The same on a pooled connection; a connection whose enforcement could not
// be switched back on is discarded instead of going back to the pool.
[[nodiscard]] Result<void> repair_context_foreign_keys_to_registries(PooledConnection& connection);

// The same on one connection taken from the store's pool for the whole run.
[[nodiscard]] Result<void> repair_context_foreign_keys_to_registries(const TaviscorStore& store);

// A stored processing time ("42ms", " 42.5 ", "1e3ms") as whole milliseconds:
// Unicode white space trimmed, then one trailing "ms" dropped, the rest read
// as a decimal floating-point number (inf, infinity and nan in any case
// accepted), rounded half away from zero and saturated to the 64-bit range
// (nan gives 0). None for an absent text or one that does not parse.
[[nodiscard]] std::optional<std::int64_t> parse_processing_time_ms(std::optional<std::string_view> text);

// A whole text (nothing around it skipped) as a decimal floating-point
// number: an optional sign, digits with an optional point and exponent, or
// inf / infinity / nan in any case. A magnitude too large for a double reads
// as an infinity, one too small as 0.
[[nodiscard]] std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace taviscor::store
