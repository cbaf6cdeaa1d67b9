#pragma once

// The audit side of the store: trails, audits with their results, content,
// latency and user feedback, the app and host registry items they belong to,
// and the activity-log view over them.
//
// AuditRepo is a stateless handle over the store's pool; copy it freely and
// use it from any thread. Every call blocks on the database (run it on a
// blocking pool). Every failure is StoreError::Database ("database operation
// failed"). Ids left absent, empty or blank are fresh ULIDs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/store/error.hpp"
#include "taviscor/store/maintenance.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/repos/activity_log.hpp"
#include "taviscor/store/repos/audit_types.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

// One analysed exchange of the audit path, owned by the call.
struct RecordActivityAudit {
  std::optional<std::string> audit_id;  // blank or absent: a fresh ULID
  std::optional<std::string> trail_id;  // blank or absent: audit_id, else a fresh ULID
  std::optional<std::string> chat_id;   // stored on a new trail only
  std::string source_application;       // app item key and display name
  std::string destination_host;         // host item key
  AuditType audit_type = AuditType::request;
  Action action = Action::allow;
  ThreatLevel threat_level = ThreatLevel::low;
  std::optional<double> confidence;
  std::optional<std::int64_t> total_latency_ms;
  std::int64_t timestamp_ms = 0;  // every time column written
  std::optional<std::string> input_text;
  std::optional<std::string> audit_data;  // kept in the result's metadata
  std::optional<std::string> output_text;
  std::optional<std::string> user_action;  // stored unchanged as feedback

  // What the write would otherwise work out itself, made beforehand by
  // prepare_activity_audit on the caller's thread, so that a single writer
  // only writes: the resolved audit and trail ids, the fresh ids of the
  // result, metrics and feedback rows, and the result's metadata text (which
  // then holds audit_data, left empty).
  struct Prepared {
    std::string audit_id;
    std::string trail_id;
    std::string result_id;
    std::string metrics_id;
    std::string feedback_id;
    std::string result_meta_json;
  };
  std::optional<Prepared> prepared;
};

// Fills `record.prepared` from the record as it stands (ids still blank get
// fresh ULIDs) and moves audit_data into it. A prepared record is written
// exactly as it would have been unprepared.
void prepare_activity_audit(RecordActivityAudit& record);

struct DashboardKpis {
  std::int64_t total = 0;    // all audits
  std::int64_t blocked = 0;  // blocked audits plus blocked policy actions
};

struct AuditDetailView {
  AuditTrailRow trail;
  AuditRow audit;
  std::optional<AuditResultRow> result;
  std::optional<AuditContentRow> content;
  std::optional<MetricRow> metrics;
  std::optional<FeedbackRow> feedback;
};

class AuditRepo {
 public:
  explicit AuditRepo(TaviscorStore store) : store_(std::move(store)) {}

  // Writes one exchange in one transaction, in this order: the app and host
  // registry items, the trail (an existing trail is kept), the result, the
  // audit, the content, the metrics, the feedback when `user_action` is
  // given, and the trail's closing (ended_at, final_decision, risk_score).
  // Any failure rolls back every row of the exchange, registry items too;
  // an audit id that is already stored is such a failure.
  [[nodiscard]] Result<void> record_activity_audit(const RecordActivityAudit& record) const;

  // The same for many exchanges in one transaction. When one of them fails,
  // or the commit does, nothing of the batch stays and each exchange is
  // written again in a transaction of its own: a failing exchange leaves
  // nothing of itself and fails alone. An audit id that is stored already (a peer
  // that numbers its requests afresh in each run repeats them) does not fail
  // the exchange: it is stored under a fresh ULID, and so is a trail that
  // would have been named after that id. One result per record, in order:
  // the audit id it was stored under, or the error. The batch's commit
  // leaves the log's checkpoint to the caller (TaviscorStore::checkpoint_wal,
  // on another thread) until the log holds 64 MiB.
  // (One batch of an AuditBatchWriter.)
  [[nodiscard]] std::vector<Result<std::string>> record_activity_audits(
      std::span<const RecordActivityAudit> records) const;

  // Single-row steps: each writes one row in autocommit mode and reads it
  // back. create_* and append_audit fail on an id already stored.
  [[nodiscard]] Result<AuditTrailRow> create_trail(std::optional<std::string> id,
                                                   std::optional<std::string> chat_id,
                                                   std::string_view app_id, std::string_view host_id,
                                                   std::int64_t created_at) const;
  [[nodiscard]] Result<AuditResultRow> create_result(std::optional<std::string> id, Action action,
                                                     ThreatLevel threat_level,
                                                     std::optional<nlohmann::json> metadata,
                                                     std::int64_t created_at) const;
  [[nodiscard]] Result<AuditRow> append_audit(std::optional<std::string> id, std::string_view trail_id,
                                              AuditType audit_type, std::optional<std::string> result_id,
                                              std::int64_t start_ts,
                                              std::optional<std::int64_t> end_ts) const;
  [[nodiscard]] Result<AuditContentRow> upsert_content(std::string_view audit_id,
                                                       std::optional<std::string> input_text,
                                                       std::optional<std::string> output_text,
                                                       std::optional<nlohmann::json> input_meta,
                                                       std::optional<nlohmann::json> output_meta) const;
  [[nodiscard]] Result<MetricRow> record_metrics(std::optional<std::string> id, std::string_view audit_id,
                                                 std::optional<std::int64_t> detection_latency_ms,
                                                 std::optional<std::int64_t> model_latency_ms,
                                                 std::optional<std::int64_t> total_latency_ms) const;
  [[nodiscard]] Result<FeedbackRow> upsert_feedback(std::optional<std::string> id, std::string_view audit_id,
                                                    std::string_view user_action,
                                                    std::optional<std::string> correct_label,
                                                    std::int64_t created_at) const;

  // Writes "override_allow" or "override_block" feedback for a recognised
  // decision (parse_feedback_user_action); nothing, successfully, otherwise.
  [[nodiscard]] Result<void> backfill_feedback_if_present(std::string_view audit_id,
                                                          const std::optional<std::string>& user_decision,
                                                          std::int64_t created_at) const;

  // None when no row has the id.
  [[nodiscard]] Result<std::optional<AuditRow>> get_audit(std::string_view id) const;
  [[nodiscard]] Result<std::optional<AuditTrailRow>> get_trail(std::string_view id) const;
  [[nodiscard]] Result<std::optional<AuditResultRow>> get_result(std::string_view id) const;
  // The key of the item with this id and kind; none otherwise.
  [[nodiscard]] Result<std::optional<std::string>> get_registry_key(std::string_view id,
                                                                    std::string_view kind) const;

  // Inserts a registry item, or on an existing key sets its kind, its display
  // name and metadata when given, and updated_at; id, description, vendor,
  // category and created_at stay. Returns the stored item.
  [[nodiscard]] Result<RegistryRow> upsert_registry(std::string_view kind, std::string_view key,
                                                    std::optional<std::string> display_name,
                                                    std::optional<std::string> metadata_json,
                                                    std::int64_t now) const;
  // The same on the caller's open transaction; returns the item's id.
  [[nodiscard]] static Result<std::string> upsert_registry_in_tx(Transaction& tx, std::string_view kind,
                                                                 std::string_view key,
                                                                 std::optional<std::string> display_name,
                                                                 std::optional<std::string> metadata_json,
                                                                 std::int64_t now);

  // All-time counts of the dashboard.
  [[nodiscard]] Result<DashboardKpis> dashboard_kpis() const;

  // One legacy activity row with its processing time in ms. The whole row
  // is written in one transaction: true when imported now; false when an
  // audit with its request id exists, in which case only its feedback is
  // written again.
  [[nodiscard]] Result<bool> import_legacy_activity_log(const LegacyActivityLogRow& row,
                                                        std::optional<std::int64_t> processing_time_ms) const;

  // One page of the activity log, newest audit first.
  [[nodiscard]] Result<std::vector<ActivityLog>> list_activity_logs(std::int64_t limit,
                                                                    std::int64_t offset) const;
  // The view of the audit with this id, equal to its list element; none when
  // there is no such audit.
  [[nodiscard]] Result<std::optional<ActivityLog>> get_activity_log(std::string_view request_id) const;
  // The audit with its trail and the rows that hang off it; an audit whose
  // trail is missing fails.
  [[nodiscard]] Result<std::optional<AuditDetailView>> get_audit_detail(std::string_view audit_id) const;
  // Deletes every audit, child tables first, inside one write transaction:
  // all or none (a row that still names an audit fails the whole clear).
  // Registries, live data, policies and settings stay. Gives the rows
  // deleted per table, in that order.
  [[nodiscard]] Result<std::vector<DeletedRows>> clear_activity_logs() const;

 private:
  TaviscorStore store_;
};

// Writes batches of exchanges as AuditRepo::record_activity_audits does, one
// after another on one pooled connection that it keeps set up for them (its
// triggers and foreign key checks off, its statement journals in memory, its
// own checkpoints only past 64 MiB of log) until it is destroyed. Switching
// a connection's triggers makes SQLite prepare each of its statements again,
// a fifth of a 1 KiB batch's time: a writer that stores batch after batch
// switches them once. Nothing else runs on the connection meanwhile; it goes
// back to the pool as every pooled connection is set up, or leaves the pool
// when it cannot be. For one thread at a time.
class AuditBatchWriter {
 public:
  explicit AuditBatchWriter(TaviscorStore store) : store_(std::move(store)) {}
  AuditBatchWriter(const AuditBatchWriter&) = delete;
  AuditBatchWriter& operator=(const AuditBatchWriter&) = delete;
  ~AuditBatchWriter();

  // One result per record, in order, as record_activity_audits gives them.
  [[nodiscard]] std::vector<Result<std::string>> write(std::span<const RecordActivityAudit> records);

 private:
  // The connection set up for batches, acquired on the first write.
  [[nodiscard]] Result<Connection*> batch_connection();
  // Gives the connection back, its set-up undone.
  void release();

  TaviscorStore store_;
  std::optional<PooledConnection> connection_;
  bool triggers_off_ = false;
  bool foreign_keys_off_ = false;
};

}  // namespace taviscor::store
