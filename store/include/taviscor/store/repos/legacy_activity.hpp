#pragma once

// The one-time import of the older schema's `activity_logs` table into the
// audit model at store opening.

#include <cstdint>
#include <optional>
#include <string_view>

#include "taviscor/store/error.hpp"
#include "taviscor/store/opening.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

// Imports every row of `activity_logs` whose timestamp SQLite can read
// (timestamp text, then request id, ascending), each row whole or not at all
// (rows are committed in batches, each under its own savepoint); rows
// already imported are skipped. On the first failing row it stops with that
// error, keeping the rows before it and the table, so the next opening
// resumes with that row. After a complete import it blanks the old content,
// drops the table and its index, vacuums, and truncates the write-ahead log
// so the old content leaves the disk. Rows whose timestamp SQLite cannot
// read are counted and kept as they are: then only the imported rows leave
// the table, which stays. Returns what it did; nothing at once when the
// table is gone. A log that another connection keeps from being truncated
// is reported, not failed.
[[nodiscard]] Result<LegacyImport> migrate_legacy_activity_logs(const TaviscorStore& store);

}  // namespace taviscor::store
