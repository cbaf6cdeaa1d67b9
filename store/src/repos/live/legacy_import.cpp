// The one-time import of the older schema's monitoring log into live
// monitoring.

#include <algorithm>

#include <fmt/format.h>

#include "live_internal.hpp"
#include "taviscor/store/opening.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::store {
namespace {

constexpr std::string_view kLegacyTable = "monitoring_logs";

// Rows imported per commit. Each row still has its own savepoint, so a
// failing row leaves nothing of itself and the rows before it stay.
constexpr std::size_t kRowsPerCommit = 500;

// The rows not imported yet: those above the highest legacy row id that
// reached live_events. Read whole before any row is imported.
Result<std::vector<LegacyMonitoringLogRow>> pending_rows(Connection& connection) {
  TAVISCOR_ASSIGN_OR_RETURN(
      const auto highest,
      connection.query_required<std::optional<std::int64_t>>(
          "highest legacy row",
          "SELECT MAX(legacy_row_id) AS highest FROM live_events WHERE legacy_row_id IS NOT NULL",
          [](const Row& row) { return row.optional_integer("highest"); }));
  static const std::string sql = "SELECT " + select_list<LegacyMonitoringLogRow>() +
                                 " FROM monitoring_logs WHERE id > ?1 ORDER BY id ASC";
  return connection.query_all<LegacyMonitoringLogRow>(sql, read_row<LegacyMonitoringLogRow>,
                                                      highest.value_or(0));
}

// The imported rows' copies stay in live_events; the old table goes. The
// data column is NOT NULL, so it is blanked to the empty text; a failure
// there must not keep the table. VACUUM leaves the old pages in the main
// file until the write-ahead log is checkpointed, and the log itself may
// still hold older frames: a truncating checkpoint removes both. A
// checkpoint that another connection keeps from completing is reported,
// not failed: the table is gone by then, and failing would stop every
// start for good.
Result<bool> drop_legacy_table(Connection& connection) {
  static_cast<void>(connection.execute("UPDATE monitoring_logs SET data = '' WHERE 1=1"));
  for (const std::string_view sql : {
           "DROP INDEX IF EXISTS idx_monitoring_logs_flow_timestamp",
           "DROP INDEX IF EXISTS idx_monitoring_logs_composite",
           "DROP INDEX IF EXISTS idx_monitoring_logs_chat_id",
           "DROP INDEX IF EXISTS idx_monitoring_logs_app_name",
           "DROP INDEX IF EXISTS idx_monitoring_logs_signal_type",
           "DROP INDEX IF EXISTS idx_monitoring_logs_latency",
           "DROP INDEX IF EXISTS idx_monitoring_logs_flow_id",
           "DROP INDEX IF EXISTS idx_monitoring_logs_timestamp",
           "DROP TABLE IF EXISTS monitoring_logs",
           "VACUUM",
       }) {
    TAVISCOR_RETURN_IF_ERROR(connection.execute(sql));
  }
  TAVISCOR_ASSIGN_OR_RETURN(const bool truncated, truncate_write_ahead_log(connection));
  return !truncated;
}

// Imports `rows` in id order and counts those stored. On a failing row the
// rows before it are committed and its error is returned.
Result<std::uint64_t> import_rows(Connection& connection, const std::vector<LegacyMonitoringLogRow>& rows) {
  std::uint64_t imported = 0;
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerCommit) {
    TAVISCOR_ASSIGN_OR_RETURN(auto transaction, Transaction::begin(connection, TransactionKind::immediate));
    const std::size_t end = std::min(rows.size(), start + kRowsPerCommit);
    for (std::size_t i = start; i < end; ++i) {
      auto stored = live::ingest_entry(connection, live::legacy_monitoring_entry(rows[i]),
                                       live::EventScopeKind::savepoint);
      if (!stored) {
        static_cast<void>(transaction.commit());
        return std::unexpected(std::move(stored).error());
      }
      if (*stored) ++imported;
    }
    TAVISCOR_RETURN_IF_ERROR(transaction.commit());
  }
  return imported;
}

}  // namespace

Result<LegacyImport> migrate_legacy_monitoring_logs(const TaviscorStore& store) {
  // The store opens before anything else uses it: one connection serves the
  // whole import.
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(const bool exists, table_exists(*connection, kLegacyTable));
  if (!exists) return LegacyImport{};
  LegacyImport report;
  TAVISCOR_ASSIGN_OR_RETURN(const auto rows, pending_rows(*connection));
  TAVISCOR_ASSIGN_OR_RETURN(report.imported, import_rows(*connection, rows));
  TAVISCOR_ASSIGN_OR_RETURN(report.checkpoint_busy, drop_legacy_table(*connection));
  return report;
}

}  // namespace taviscor::store
