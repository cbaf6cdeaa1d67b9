#include "taviscor/store/repos/legacy_activity.hpp"

#include "audit_steps.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/store/ids.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/audit_meta.hpp"

namespace taviscor::store {
namespace {

// SQLite's reading of a row's timestamp text, strftime('%s', timestamp), is
// NULL for a text it cannot read (a zone suffix, a free-form date): such a
// row is not imported. The readable legacy rows in import order:
const std::string& legacy_rows_sql() {
  static const std::string sql = "SELECT " + select_list<LegacyActivityLogRow>() +
                                 " FROM activity_logs WHERE strftime('%s', timestamp) IS NOT NULL "
                                 "ORDER BY timestamp ASC, request_id ASC";
  return sql;
}

constexpr std::string_view kUnreadableCountSql =
    "SELECT COUNT(*) AS n FROM activity_logs WHERE strftime('%s', timestamp) IS NULL";

// Once every readable row is imported, those rows go and the unreadable
// ones stay as they are.
constexpr std::string_view kDeleteReadableSql =
    "DELETE FROM activity_logs WHERE strftime('%s', timestamp) IS NOT NULL";

constexpr std::size_t kRowsPerTransaction = 256;

// Writes one legacy row on `c`, inside a transaction the caller holds.
Result<bool> import_legacy_row(Connection& c, const LegacyActivityLogRow& row,
                               std::optional<std::int64_t> processing_time_ms) {
  const std::int64_t at = row.timestamp_ms;
  TAVISCOR_ASSIGN_OR_RETURN(const auto existing, audit_steps::select_audit(c, row.request_id));
  if (existing) {
    TAVISCOR_RETURN_IF_ERROR(audit_steps::backfill_feedback(c, existing->id, row.user_decision, at));
    return false;
  }

  TAVISCOR_ASSIGN_OR_RETURN(const std::string app_id,
                            audit_steps::upsert_registry(c, "app", row.source_application,
                                                         row.source_application, std::nullopt, at));
  TAVISCOR_ASSIGN_OR_RETURN(
      const std::string host_id,
      audit_steps::upsert_registry(c, "host", row.destination_host, std::nullopt, std::nullopt, at));
  const double risk_score = parse_decimal_number(row.confidence).value_or(0.0);
  const Action action = parse_store_action(row.action);

  const std::string trail_id = new_ulid();
  TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_trail(c, trail_id, std::nullopt, app_id, host_id, at,
                                                     audit_steps::OnExisting::fail));

  const std::string result_id = new_ulid();
  nlohmann::json meta = nlohmann::json::object();
  meta["confidence"] = row.confidence;
  meta["legacy_request_id"] = row.request_id;
  meta["audit_data"] = row.audit_data ? nlohmann::json(*row.audit_data) : nlohmann::json(nullptr);
  TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_result(c, result_id, action,
                                                      parse_threat_level(row.threat_level),
                                                      capped_audit_result_meta_json(std::move(meta)), at));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_audit(c, row.request_id, trail_id,
                                                     parse_audit_type(row.request_type), result_id, at, at));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::backfill_feedback(c, row.request_id, row.user_decision, at));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_content(c, row.request_id, row.original_content,
                                                       row.translated_content, std::nullopt, std::nullopt));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_metrics(c, new_ulid(), row.request_id, std::nullopt,
                                                       std::nullopt, processing_time_ms));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::close_trail(c, trail_id, at, action, risk_score));
  TAVISCOR_ASSIGN_OR_RETURN(const auto trail, audit_steps::select_trail(c, trail_id));
  if (!trail) return std::unexpected(StoreError::database("trail must exist after update"));
  return true;
}

// Imports `rows` from `next` on, up to kRowsPerTransaction of them in one
// transaction with a savepoint per row: a failing row is rolled back alone,
// the rows before it are committed, and the failure is returned. Committing
// many rows at once spares the log a copy of the same pages per row.
Result<void> import_batch(Connection& c, const std::vector<LegacyActivityLogRow>& rows, std::size_t& next,
                          std::uint64_t& imported) {
  TAVISCOR_ASSIGN_OR_RETURN(auto tx, Transaction::begin(c, TransactionKind::immediate));
  std::uint64_t fresh_in_batch = 0;
  for (std::size_t n = 0; n < kRowsPerTransaction && next < rows.size(); ++n) {
    const auto& row = rows[next];
    TAVISCOR_RETURN_IF_ERROR(c.execute("SAVEPOINT legacy_row"));
    auto fresh = import_legacy_row(c, row, parse_processing_time_ms(row.processing_time));
    if (!fresh) {
      // Keep the rows before it; should the failure have ended the whole
      // transaction, they are simply imported again next time.
      (void)c.execute_script("ROLLBACK TO legacy_row; RELEASE legacy_row");
      if (tx.commit()) imported += fresh_in_batch;
      return std::unexpected(std::move(fresh).error());
    }
    TAVISCOR_RETURN_IF_ERROR(c.execute("RELEASE legacy_row"));
    if (*fresh) ++fresh_in_batch;
    ++next;
  }
  TAVISCOR_RETURN_IF_ERROR(tx.commit());
  imported += fresh_in_batch;
  return {};
}

}  // namespace

Result<bool> AuditRepo::import_legacy_activity_log(const LegacyActivityLogRow& row,
                                                   std::optional<std::int64_t> processing_time_ms) const {
  // One transaction per row: a failure part-way leaves no audit that would
  // later count as imported while its content, metrics or trail closing are
  // missing.
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(auto tx, Transaction::begin(*connection, TransactionKind::immediate));
  TAVISCOR_ASSIGN_OR_RETURN(const bool fresh, import_legacy_row(tx.connection(), row, processing_time_ms));
  TAVISCOR_RETURN_IF_ERROR(tx.commit());
  return fresh;
}

Result<LegacyImport> migrate_legacy_activity_logs(const TaviscorStore& store) {
  std::vector<LegacyActivityLogRow> rows;
  LegacyImport report;
  {
    TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
    TAVISCOR_ASSIGN_OR_RETURN(const bool present, table_exists(*connection, "activity_logs"));
    if (!present) return report;
    TAVISCOR_ASSIGN_OR_RETURN(
        rows, connection->query_all<LegacyActivityLogRow>(legacy_rows_sql(), read_row<LegacyActivityLogRow>));
    TAVISCOR_ASSIGN_OR_RETURN(
        const std::int64_t unreadable,
        connection->query_required<std::int64_t>("COUNT", kUnreadableCountSql,
                                                 [](const Row& row) { return row.integer("n"); }));
    report.kept_unreadable = static_cast<std::uint64_t>(unreadable);
  }

  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  for (std::size_t next = 0; next < rows.size();) {
    TAVISCOR_RETURN_IF_ERROR(import_batch(*connection, rows, next, report.imported));
  }

  if (report.kept_unreadable > 0) {
    // The table stays for the rows this version cannot read; the imported
    // ones leave it, and the file is rewritten only when some did.
    TAVISCOR_RETURN_IF_ERROR(connection->execute(kDeleteReadableSql));
    if (connection->changes() == 0) return report;
    TAVISCOR_RETURN_IF_ERROR(connection->execute("VACUUM"));
  } else {
    // The old content must not outlive the table in free pages: blank it,
    // drop, rewrite the file, and empty the write-ahead log, which still
    // holds the frames of every page the content was on.
    (void)connection->execute(
        "UPDATE activity_logs SET original_content = NULL, audit_data = NULL, translated_content = NULL "
        "WHERE 1=1");
    for (const std::string_view sql : {"DROP INDEX IF EXISTS idx_activity_logs_timestamp",
                                       "DROP TABLE IF EXISTS activity_logs", "VACUUM"}) {
      TAVISCOR_RETURN_IF_ERROR(connection->execute(sql));
    }
  }
  TAVISCOR_ASSIGN_OR_RETURN(const bool truncated, truncate_write_ahead_log(*connection));
  report.checkpoint_busy = !truncated;
  return report;
}

}  // namespace taviscor::store
