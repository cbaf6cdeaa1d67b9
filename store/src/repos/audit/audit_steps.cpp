/*
 * Holds the SQL for registries, audit trails, audits and the rows that hang off an audit, one
 * statement per function. An audit points to its trail and its result by id, while content,
 * metrics and feedback carry the audit's id and hold at most one row per audit. Callers choose
 * most ids and pass them in; only registries and backfilled feedback draw theirs here. Writers
 * store enums as the text from name_of, and readers take both their column list and their decoder
 * from the same row type, so the two stay in step.
 */
#include "audit_steps.hpp"

#include "taviscor/common/text.hpp"
#include "taviscor/store/ids.hpp"

namespace taviscor::store::audit_steps {

// The presence test comes first, so the optional is read only when it holds a value.
bool is_blank(const std::optional<std::string>& id) { return !id || common::trim_view(*id).empty(); }

// Trimming serves only the blank test: an id with text in it comes back exactly as given, outer
// spaces included. Reading *id is sound because is_blank is true for an absent id.
std::string id_or_fresh(const std::optional<std::string>& id) { return is_blank(id) ? new_ulid() : *id; }

// Returns the id that is actually stored, which callers must use for later references. A new ULID
// is drawn on each call but kept only if the key is new. For example, if the key was stored as id
// A at time 100, a call at 200 returns A, leaves created_at at 100 and sets updated_at to 200.
Result<std::string> upsert_registry(Connection& c, std::string_view kind, std::string_view key,
                                    const std::optional<std::string>& display_name,
                                    const std::optional<std::string>& metadata_json, std::int64_t now) {
  // On a conflict, kind is always replaced, but a NULL display_name or metadata_json keeps the
  // stored value, so this statement cannot clear either one. An empty string is not NULL and does
  // overwrite. id, created_at, description, vendor and category are left out of the update and
  // survive it.
  constexpr std::string_view kSql =
      "INSERT INTO registries (id, kind, key, display_name, description, vendor, category, metadata_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, NULL, NULL, ?5, ?6, ?6) "
      "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, "
      "display_name = COALESCE(excluded.display_name, registries.display_name), "
      "metadata_json = COALESCE(excluded.metadata_json, registries.metadata_json), "
      "updated_at = excluded.updated_at RETURNING id";
  // RETURNING yields one row on both the insert and the update path; DO NOTHING would yield none
  // on a conflict.
  return c.query_required<std::string>(
      "registry upsert id", kSql, [](const Row& row) { return row.text("id"); }, new_ulid(), kind, key,
      display_name, metadata_json, now);
}

Result<RegistryRow> select_registry_by_key(Connection& c, std::string_view key) {
  // Built on the first call and reused afterwards; initialising a function-local static is
  // thread-safe.
  static const std::string sql = "SELECT " + select_list<RegistryRow>() + " FROM registries WHERE key = ?1";
  return c.query_required<RegistryRow>("registry item after upsert", sql, read_row<RegistryRow>, key);
}

Result<void> insert_trail(Connection& c, std::string_view id, const std::optional<std::string>& chat_id,
                          std::string_view app_id, std::string_view host_id, std::int64_t created_at,
                          OnExisting on_existing) {
  // Both texts bind the same five parameters, so one execute call serves either. The NULL closing
  // columns mark the trail as open until close_trail fills them. With OR IGNORE a skipped row
  // still counts as success, so success alone does not show that the row was written.
  const std::string_view sql =
      on_existing == OnExisting::ignore
          ? "INSERT OR IGNORE INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at, "
            "final_decision, risk_score) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, NULL)"
          : "INSERT INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at, final_decision, "
            "risk_score) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, NULL)";
  return c.execute(sql, id, chat_id, app_id, host_id, created_at);
}

// Opens and closes the trail in a single statement, so no reader can see it half done and no later
// close_trail is needed.
Result<void> insert_closed_trail(Connection& c, std::string_view id,
                                 const std::optional<std::string>& chat_id, std::string_view app_id,
                                 std::string_view host_id, std::int64_t created_at,
                                 const TrailClosing& closing) {
  return c.execute(
      "INSERT OR IGNORE INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at, "
      "final_decision, "
      "risk_score) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      id, chat_id, app_id, host_id, created_at, closing.ended_at, name_of(closing.decision),
      closing.risk_score);
}

// Matches on id alone, without looking at ended_at, so closing a trail again replaces the earlier
// values. An id that matches no trail updates nothing, which SQL does not treat as an error. Note
// that id is bound last here, as ?4.
Result<void> close_trail(Connection& c, std::string_view id, std::int64_t ended_at, Action decision,
                         double risk_score) {
  return c.execute(
      "UPDATE audit_trails SET ended_at = ?1, final_decision = ?2, risk_score = ?3 WHERE id = ?4", ended_at,
      name_of(decision), risk_score, id);
}

// The result row does not name its audit; the link is the result_id given to insert_audit, so the
// same id must be passed to both.
Result<void> insert_result(Connection& c, std::string_view id, Action action, ThreatLevel threat_level,
                           const std::optional<std::string>& meta_json, std::int64_t created_at) {
  return c.execute(
      "INSERT INTO audit_results (id, action, threat_level, meta_json, created_at) VALUES (?1, ?2, ?3, ?4, "
      "?5)",
      id, name_of(action), name_of(threat_level), meta_json, created_at);
}

// No function here updates an audits row, so result_id and end_ts have to be known at this point
// or stay NULL.
Result<void> insert_audit(Connection& c, std::string_view id, std::string_view trail_id, AuditType audit_type,
                          const std::optional<std::string>& result_id, std::int64_t start_ts,
                          std::optional<std::int64_t> end_ts) {
  return c.execute(
      "INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts, end_ts) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6)",
      id, trail_id, name_of(audit_type), result_id, start_ts, end_ts);
}

// Replaces all four columns on a conflict, without the COALESCE used for registries. Saving only
// output_text for an audit that already has input_text therefore sets input_text to NULL, so pass
// the full set each time.
Result<void> upsert_content(Connection& c, std::string_view audit_id,
                            const std::optional<std::string>& input_text,
                            const std::optional<std::string>& output_text,
                            const std::optional<std::string>& input_meta_json,
                            const std::optional<std::string>& output_meta_json) {
  return c.execute(
      "INSERT INTO audit_content (audit_id, input_text, output_text, input_meta_json, output_meta_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(audit_id) DO UPDATE SET input_text = excluded.input_text, "
      "output_text = excluded.output_text, input_meta_json = excluded.input_meta_json, "
      "output_meta_json = excluded.output_meta_json",
      audit_id, input_text, output_text, input_meta_json, output_meta_json);
}

// id matters only for the first row of an audit: a later call keeps the stored id and replaces all
// three latencies, absent ones becoming NULL.
Result<void> upsert_metrics(Connection& c, std::string_view id, std::string_view audit_id,
                            std::optional<std::int64_t> detection_latency_ms,
                            std::optional<std::int64_t> model_latency_ms,
                            std::optional<std::int64_t> total_latency_ms) {
  return c.execute(
      "INSERT INTO metrics (id, audit_id, detection_latency_ms, model_latency_ms, total_latency_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(audit_id) DO UPDATE SET "
      "detection_latency_ms = excluded.detection_latency_ms, model_latency_ms = excluded.model_latency_ms, "
      "total_latency_ms = excluded.total_latency_ms",
      id, audit_id, detection_latency_ms, model_latency_ms, total_latency_ms);
}

// The newest feedback for an audit wins. Unlike a registry, created_at moves with each call, so it
// gives the time of the latest feedback, while the row keeps its first id.
Result<void> upsert_feedback(Connection& c, std::string_view id, std::string_view audit_id,
                             std::string_view user_action, const std::optional<std::string>& correct_label,
                             std::int64_t created_at) {
  return c.execute(
      "INSERT INTO feedback (id, audit_id, user_action, correct_label, created_at) VALUES (?1, ?2, ?3, ?4, "
      "?5) "
      "ON CONFLICT(audit_id) DO UPDATE SET user_action = excluded.user_action, "
      "correct_label = excluded.correct_label, created_at = excluded.created_at",
      id, audit_id, user_action, correct_label, created_at);
}

Result<void> backfill_feedback(Connection& c, std::string_view audit_id,
                               const std::optional<std::string>& user_decision, std::int64_t created_at) {
  if (!user_decision) return {};
  const auto action = parse_feedback_user_action(*user_decision);
  // Unrecognised text is skipped and reported as success, so one odd legacy value does not stop
  // the caller's sequence.
  if (!action) return {};
  // Passing no label also clears a correct_label already stored for this audit, because the upsert
  // overwrites it.
  return upsert_feedback(c, new_ulid(), audit_id, *action, std::nullopt, created_at);
}

// A missing row is a normal outcome for this and the selects below: it gives an empty optional,
// not an error.
Result<std::optional<AuditRow>> select_audit(Connection& c, std::string_view id) {
  static const std::string sql = "SELECT " + select_list<AuditRow>() + " FROM audits WHERE id = ?1";
  return c.query_optional<AuditRow>(sql, read_row<AuditRow>, id);
}

Result<std::optional<AuditTrailRow>> select_trail(Connection& c, std::string_view id) {
  static const std::string sql =
      "SELECT " + select_list<AuditTrailRow>() + " FROM audit_trails WHERE id = ?1";
  return c.query_optional<AuditTrailRow>(sql, read_row<AuditTrailRow>, id);
}

Result<std::optional<AuditResultRow>> select_result(Connection& c, std::string_view id) {
  static const std::string sql =
      "SELECT " + select_list<AuditResultRow>() + " FROM audit_results WHERE id = ?1";
  return c.query_optional<AuditResultRow>(sql, read_row<AuditResultRow>, id);
}

// Looks up by audit_id, as the metrics and feedback selects do. The upserts' conflict target needs
// a unique audit_id, so at most one row can match.
Result<std::optional<AuditContentRow>> select_content(Connection& c, std::string_view audit_id) {
  static const std::string sql =
      "SELECT " + select_list<AuditContentRow>() + " FROM audit_content WHERE audit_id = ?1";
  return c.query_optional<AuditContentRow>(sql, read_row<AuditContentRow>, audit_id);
}

Result<std::optional<MetricRow>> select_metrics(Connection& c, std::string_view audit_id) {
  static const std::string sql = "SELECT " + select_list<MetricRow>() + " FROM metrics WHERE audit_id = ?1";
  return c.query_optional<MetricRow>(sql, read_row<MetricRow>, audit_id);
}

Result<std::optional<FeedbackRow>> select_feedback(Connection& c, std::string_view audit_id) {
  static const std::string sql =
      "SELECT " + select_list<FeedbackRow>() + " FROM feedback WHERE audit_id = ?1";
  return c.query_optional<FeedbackRow>(sql, read_row<FeedbackRow>, audit_id);
}

}  // namespace taviscor::store::audit_steps
