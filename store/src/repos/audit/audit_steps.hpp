#pragma once

// The audit module's statements, each on a connection the caller holds, so
// that one sequence of them can run in one transaction (an exchange, a
// legacy row) or each on its own pooled connection (the single-row steps).
// Each text is prepared once per connection (Connection's statement cache).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "taviscor/store/models.hpp"
#include "taviscor/store/repos/audit_types.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store::audit_steps {

// `id` unless it is absent or blank, else a fresh ULID.
[[nodiscard]] std::string id_or_fresh(const std::optional<std::string>& id);
[[nodiscard]] bool is_blank(const std::optional<std::string>& id);

[[nodiscard]] Result<std::string> upsert_registry(Connection& c, std::string_view kind, std::string_view key,
                                                  const std::optional<std::string>& display_name,
                                                  const std::optional<std::string>& metadata_json,
                                                  std::int64_t now);
[[nodiscard]] Result<RegistryRow> select_registry_by_key(Connection& c, std::string_view key);

enum class OnExisting { fail, ignore };
[[nodiscard]] Result<void> insert_trail(Connection& c, std::string_view id,
                                        const std::optional<std::string>& chat_id, std::string_view app_id,
                                        std::string_view host_id, std::int64_t created_at,
                                        OnExisting on_existing);
// A trail's closing values, as close_trail sets them.
struct TrailClosing {
  std::int64_t ended_at = 0;
  Action decision = Action::allow;
  double risk_score = 0;
};
// insert_trail(..., OnExisting::ignore) with the trail closed already: an
// existing trail is left as it is (changes() tells which happened).
[[nodiscard]] Result<void> insert_closed_trail(Connection& c, std::string_view id,
                                               const std::optional<std::string>& chat_id,
                                               std::string_view app_id, std::string_view host_id,
                                               std::int64_t created_at, const TrailClosing& closing);
[[nodiscard]] Result<void> close_trail(Connection& c, std::string_view id, std::int64_t ended_at,
                                       Action decision, double risk_score);
[[nodiscard]] Result<void> insert_result(Connection& c, std::string_view id, Action action,
                                         ThreatLevel threat_level,
                                         const std::optional<std::string>& meta_json,
                                         std::int64_t created_at);
[[nodiscard]] Result<void> insert_audit(Connection& c, std::string_view id, std::string_view trail_id,
                                        AuditType audit_type, const std::optional<std::string>& result_id,
                                        std::int64_t start_ts, std::optional<std::int64_t> end_ts);
[[nodiscard]] Result<void> upsert_content(Connection& c, std::string_view audit_id,
                                          const std::optional<std::string>& input_text,
                                          const std::optional<std::string>& output_text,
                                          const std::optional<std::string>& input_meta_json,
                                          const std::optional<std::string>& output_meta_json);
[[nodiscard]] Result<void> upsert_metrics(Connection& c, std::string_view id, std::string_view audit_id,
                                          std::optional<std::int64_t> detection_latency_ms,
                                          std::optional<std::int64_t> model_latency_ms,
                                          std::optional<std::int64_t> total_latency_ms);
[[nodiscard]] Result<void> upsert_feedback(Connection& c, std::string_view id, std::string_view audit_id,
                                           std::string_view user_action,
                                           const std::optional<std::string>& correct_label,
                                           std::int64_t created_at);
// Feedback for a recognised legacy decision; nothing for another text.
[[nodiscard]] Result<void> backfill_feedback(Connection& c, std::string_view audit_id,
                                             const std::optional<std::string>& user_decision,
                                             std::int64_t created_at);

[[nodiscard]] Result<std::optional<AuditRow>> select_audit(Connection& c, std::string_view id);
[[nodiscard]] Result<std::optional<AuditTrailRow>> select_trail(Connection& c, std::string_view id);
[[nodiscard]] Result<std::optional<AuditResultRow>> select_result(Connection& c, std::string_view id);
[[nodiscard]] Result<std::optional<AuditContentRow>> select_content(Connection& c, std::string_view audit_id);
[[nodiscard]] Result<std::optional<MetricRow>> select_metrics(Connection& c, std::string_view audit_id);
[[nodiscard]] Result<std::optional<FeedbackRow>> select_feedback(Connection& c, std::string_view audit_id);

}  // namespace taviscor::store::audit_steps
