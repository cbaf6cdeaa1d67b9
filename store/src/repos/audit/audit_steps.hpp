#pragma once

// The audit module's statements, each on a connection the caller holds, so
// that one sequence of them can run in one transaction (an exchange, a
// legacy row) or each on its own pooled connection (the single-row steps).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "taviscor/store/models.hpp"
#include "taviscor/store/repos/audit_types.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store::audit_steps {

// `id` unless it is absent or blank, else a fresh ULID.
[[nodiscard]] std::string id_or_fresh(const std::optional<std::string>& id);
[[nodiscard]] bool is_blank(const std::optional<std::string>& id);

// The prepared statements of one operation on one connection: each text is
// prepared once and reused, rewound after every use (a legacy batch runs the
// same dozen statements for every row). Destroy it before the connection.
class Statements {
 public:
  explicit Statements(Connection& connection) : connection_(connection) {}

  [[nodiscard]] Connection& connection() const { return connection_; }

  // Binds `params` to ?1..?n and runs `sql` to the end.
  template <typename... Params>
  [[nodiscard]] Result<void> execute(std::string_view sql, const Params&... params) {
    TAVISCOR_ASSIGN_OR_RETURN(Statement * statement, get(sql));
    const Rewind rewind{statement};
    TAVISCOR_RETURN_IF_ERROR(statement->bind_all(params...));
    return statement->run();
  }

  // Runs `sql` and reads at most its first row with `read`.
  template <typename T, typename Reader, typename... Params>
  [[nodiscard]] Result<std::optional<T>> query_optional(std::string_view sql, Reader read,
                                                        const Params&... params) {
    TAVISCOR_ASSIGN_OR_RETURN(Statement * statement, get(sql));
    const Rewind rewind{statement};
    TAVISCOR_RETURN_IF_ERROR(statement->bind_all(params...));
    TAVISCOR_ASSIGN_OR_RETURN(const bool has_row, statement->step());
    if (!has_row) return std::optional<T>();
    TAVISCOR_ASSIGN_OR_RETURN(auto row, read(statement->row()));
    return std::optional<T>(std::move(row));
  }

  // The same, where no row breaks an invariant of the store (`what` names it).
  template <typename T, typename Reader, typename... Params>
  [[nodiscard]] Result<T> query_required(std::string_view what, std::string_view sql, Reader read,
                                         const Params&... params) {
    TAVISCOR_ASSIGN_OR_RETURN(auto row, query_optional<T>(sql, read, params...));
    if (!row) return std::unexpected(StoreError::database(std::string(what)));
    return std::move(*row);
  }

 private:
  struct Rewind {
    Statement* statement;
    ~Rewind() { statement->reset(); }
  };
  [[nodiscard]] Result<Statement*> get(std::string_view sql);

  Connection& connection_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

[[nodiscard]] Result<std::string> upsert_registry(Statements& c, std::string_view kind, std::string_view key,
                                                  const std::optional<std::string>& display_name,
                                                  const std::optional<std::string>& metadata_json,
                                                  std::int64_t now);
[[nodiscard]] Result<RegistryRow> select_registry_by_key(Statements& c, std::string_view key);

enum class OnExisting { fail, ignore };
[[nodiscard]] Result<void> insert_trail(Statements& c, std::string_view id,
                                        const std::optional<std::string>& chat_id, std::string_view app_id,
                                        std::string_view host_id, std::int64_t created_at,
                                        OnExisting on_existing);
[[nodiscard]] Result<void> close_trail(Statements& c, std::string_view id, std::int64_t ended_at,
                                       Action decision, double risk_score);
[[nodiscard]] Result<void> insert_result(Statements& c, std::string_view id, Action action,
                                         ThreatLevel threat_level,
                                         const std::optional<std::string>& meta_json,
                                         std::int64_t created_at);
[[nodiscard]] Result<void> insert_audit(Statements& c, std::string_view id, std::string_view trail_id,
                                        AuditType audit_type, const std::optional<std::string>& result_id,
                                        std::int64_t start_ts, std::optional<std::int64_t> end_ts);
[[nodiscard]] Result<void> upsert_content(Statements& c, std::string_view audit_id,
                                          const std::optional<std::string>& input_text,
                                          const std::optional<std::string>& output_text,
                                          const std::optional<std::string>& input_meta_json,
                                          const std::optional<std::string>& output_meta_json);
[[nodiscard]] Result<void> upsert_metrics(Statements& c, std::string_view id, std::string_view audit_id,
                                          std::optional<std::int64_t> detection_latency_ms,
                                          std::optional<std::int64_t> model_latency_ms,
                                          std::optional<std::int64_t> total_latency_ms);
[[nodiscard]] Result<void> upsert_feedback(Statements& c, std::string_view id, std::string_view audit_id,
                                           std::string_view user_action,
                                           const std::optional<std::string>& correct_label,
                                           std::int64_t created_at);
// Feedback for a recognised legacy decision; nothing for another text.
[[nodiscard]] Result<void> backfill_feedback(Statements& c, std::string_view audit_id,
                                             const std::optional<std::string>& user_decision,
                                             std::int64_t created_at);

[[nodiscard]] Result<std::optional<AuditRow>> select_audit(Statements& c, std::string_view id);
[[nodiscard]] Result<std::optional<AuditTrailRow>> select_trail(Statements& c, std::string_view id);
[[nodiscard]] Result<std::optional<AuditResultRow>> select_result(Statements& c, std::string_view id);
[[nodiscard]] Result<std::optional<AuditContentRow>> select_content(Statements& c, std::string_view audit_id);
[[nodiscard]] Result<std::optional<MetricRow>> select_metrics(Statements& c, std::string_view audit_id);
[[nodiscard]] Result<std::optional<FeedbackRow>> select_feedback(Statements& c, std::string_view audit_id);

}  // namespace taviscor::store::audit_steps
