#pragma once

// Query texts and helpers shared by the read model's source files.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/store/models.hpp"
#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/views/audit_lists.hpp"
#include "taviscor/store/views/protection.hpp"

// A member of a stored JSON column, read only when the column holds valid
// JSON: json_extract fails the whole statement on a malformed document, and
// one bad row must not break a page for good. `column` and `path` are
// literals of this program, never outside input.
#define TAVISCOR_VALID_JSON_EXTRACT(column, path) \
  "CASE WHEN json_valid(" column ") THEN json_extract(" column ", '" path "') END"

namespace taviscor::store::views {

// The protection status of a detection mode setting (none: "protect") with
// `blocked_today` blocks since local midnight.
[[nodiscard]] ProtectionStatusView protection_status_of(const std::optional<SettingRow>& detection_mode,
                                                        std::int64_t blocked_today);

// The audit list: each audit with its trail's chat, app and host keys and
// its result. Audits whose trail's app or host is not a registry item of
// that kind are never listed. Ends in "WHERE 1=1" for the filters; the page
// query wraps it (kAuditPageWrap) and joins the texts of the page's rows
// only. `kAuditJoinedByTime` walks the audits newest first and stops at the
// page's end; with an app or host key `kAuditJoinedByKey` lets the planner
// start from that key's items instead.
#define TAVISCOR_AUDIT_JOINED(first, join)                                                              \
  "SELECT a.id AS audit_id, a.trail_id AS trail_id, t.chat_id AS chat_id, a.audit_type AS audit_type, " \
  "a.start_ts AS start_ts, ap.key AS app_name, h.key AS host, r.action AS decision, "                   \
  "r.threat_level AS risk_level "                                                                       \
  "FROM audits a " first " audit_trails t ON t.id = a.trail_id " join                                   \
  " registries ap ON ap.id = t.app_id AND ap.kind = 'app' " join                                        \
  " registries h ON h.id = t.host_id AND h.kind = 'host' "                                              \
  "LEFT JOIN audit_results r ON r.id = a.result_id "                                                    \
  "WHERE 1=1"
inline constexpr std::string_view kAuditJoinedByTime =
    TAVISCOR_AUDIT_JOINED("INDEXED BY idx_audits_start_ts CROSS JOIN", "CROSS JOIN");
inline constexpr std::string_view kAuditJoinedByKey = TAVISCOR_AUDIT_JOINED("JOIN", "JOIN");
// Around one page of the list above (in its order): its rows with their
// texts. `%s` is where the page query goes.
inline constexpr std::string_view kAuditPageWrapHead =
    "SELECT p.audit_id AS audit_id, p.trail_id AS trail_id, p.chat_id AS chat_id, p.audit_type AS "
    "audit_type, "
    "p.start_ts AS start_ts, c.input_text AS input_text, c.output_text AS output_text, p.app_name AS "
    "app_name, "
    "p.host AS host, p.decision AS decision, p.risk_level AS risk_level FROM (";
inline constexpr std::string_view kAuditPageWrapTail =
    ") AS p LEFT JOIN audit_content c ON c.audit_id = p.audit_id";

// The audit list's count: the same joins without the content.
inline constexpr std::string_view kAuditCountSelect =
    "SELECT COUNT(*) AS n FROM audits a "
    "JOIN audit_trails t ON t.id = a.trail_id "
    "JOIN registries ap ON ap.id = t.app_id AND ap.kind = 'app' "
    "JOIN registries h ON h.id = t.host_id AND h.kind = 'host' "
    "LEFT JOIN audit_results r ON r.id = a.result_id "
    "WHERE 1=1";

// The audit list's count when only the app and host keys filter it: the
// same joins over the per (app, host) totals (`ap` and `h` as above).
inline constexpr std::string_view kAuditTotalsCountSelect =
    "SELECT COALESCE(SUM(p.total), 0) AS n FROM audit_pair_totals p "
    "JOIN registries ap ON ap.id = p.app_id AND ap.kind = 'app' "
    "JOIN registries h ON h.id = p.host_id AND h.kind = 'host' "
    "WHERE 1=1";

// The audit list's count over the per (app, host, type, decision) totals:
// the same joins, and the filters compare the totals' own columns
// (kFacetColumns).
inline constexpr std::string_view kAuditFacetCountSelect =
    "SELECT COALESCE(SUM(f.total), 0) AS n FROM audit_facet_totals f "
    "JOIN registries ap ON ap.id = f.app_id AND ap.kind = 'app' "
    "JOIN registries h ON h.id = f.host_id AND h.kind = 'host' "
    "WHERE 1=1";
inline constexpr AuditFilterColumns kFacetColumns{.audit_type = "f.audit_type", .decision = "f.decision"};
// All audits per type and decision, whatever their trail (kKindColumns).
inline constexpr std::string_view kAuditKindCountSelect =
    "SELECT COALESCE(SUM(k.total), 0) AS n FROM audit_kind_totals k WHERE 1=1";
inline constexpr AuditFilterColumns kKindColumns{.audit_type = "k.audit_type", .decision = "k.decision"};
// The audit list's count walking the audits in start order: for a time
// range holding fewer audits than the other filters' side.
inline constexpr std::string_view kAuditCountByTimeSelect =
    "SELECT COUNT(*) AS n FROM audits a INDEXED BY idx_audits_start_ts "
    "CROSS JOIN audit_trails t ON t.id = a.trail_id "
    "CROSS JOIN registries ap ON ap.id = t.app_id AND ap.kind = 'app' "
    "CROSS JOIN registries h ON h.id = t.host_id AND h.kind = 'host' "
    "LEFT JOIN audit_results r ON r.id = a.result_id "
    "WHERE 1=1";

// One page of the unfiltered audit list when every audit is listed: its
// positions are the audits' own in the start-time index, so the rows before
// the page are skipped in the index alone and only the page's rows are
// joined. ?1 and ?2 are the limit and offset of the walk; the walk runs
// from the newest (kDeepPageNewest) or from the oldest (kDeepPageOldest,
// the page's rows counted from the end) and either way the page comes
// newest first, equal starts in index order, as the list walks them (the
// outer LIMIT, the walk's own, keeps the order through the wrap).
#define TAVISCOR_DEEP_AUDIT_PAGE(walk)                                                                  \
  "SELECT a.id AS audit_id, a.trail_id AS trail_id, t.chat_id AS chat_id, a.audit_type AS audit_type, " \
  "a.start_ts AS start_ts, ap.key AS app_name, h.key AS host, r.action AS decision, "                   \
  "r.threat_level AS risk_level "                                                                       \
  "FROM (SELECT rowid AS rid, start_ts FROM audits INDEXED BY idx_audits_start_ts " walk                \
  " LIMIT ?1 OFFSET ?2) AS pick "                                                                       \
  "CROSS JOIN audits a ON a.rowid = pick.rid "                                                          \
  "CROSS JOIN audit_trails t ON t.id = a.trail_id "                                                     \
  "CROSS JOIN registries ap ON ap.id = t.app_id AND ap.kind = 'app' "                                   \
  "CROSS JOIN registries h ON h.id = t.host_id AND h.kind = 'host' "                                    \
  "LEFT JOIN audit_results r ON r.id = a.result_id "                                                    \
  "ORDER BY pick.start_ts DESC, pick.rid ASC LIMIT ?1"
inline constexpr std::string_view kDeepPageNewest =
    TAVISCOR_DEEP_AUDIT_PAGE("ORDER BY start_ts DESC, rowid ASC");
inline constexpr std::string_view kDeepPageOldest =
    TAVISCOR_DEEP_AUDIT_PAGE("ORDER BY start_ts ASC, rowid DESC");
#undef TAVISCOR_DEEP_AUDIT_PAGE

// Keys of the app (host) items that some trail refers to. Keys are unique
// across all items, so each item is tested once for a trail instead of
// reading every trail.
inline constexpr std::string_view kFilterAppsQuery =
    "SELECT r.key AS app_name FROM registries r WHERE r.kind = 'app' "
    "AND EXISTS (SELECT 1 FROM audit_trails t WHERE t.app_id = r.id) ORDER BY app_name ASC";
inline constexpr std::string_view kFilterHostsQuery =
    "SELECT r.key AS host FROM registries r WHERE r.kind = 'host' "
    "AND EXISTS (SELECT 1 FROM audit_trails t WHERE t.host_id = r.id) ORDER BY host ASC";

// Unscoped rules of enabled sets for app and host items, newest first.
inline constexpr std::string_view kSettingsDecisionsQuery =
    "SELECT CAST(" TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.registry_key") " AS TEXT) AS identifier, "
    "r.kind AS item_type, pr.effect AS decision, CAST(pr.updated_at AS TEXT) AS updated_at "
    "FROM policy_rules pr JOIN policy_sets ps ON ps.id = pr.policy_set_id "
    "JOIN registries r ON r.key = " TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.registry_key") " "
    "WHERE ps.enabled = 1 AND r.kind IN ('app', 'host') "
    "AND " TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.scope_key") " IS NULL "
    "ORDER BY pr.updated_at DESC, identifier ASC";

// Every rule whose registry key names an item, with that item.
inline constexpr std::string_view kPolicyRuleSummaryQuery =
    "SELECT pr.id AS id, pr.policy_set_id AS policy_set_id, "
    "CAST(" TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.registry_key") " AS TEXT) AS registry_key, "
    "r.kind AS kind, r.display_name AS display_name, r.description AS description, "
    "CAST(" TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.scope_key") " AS TEXT) AS scope_key, "
    "CAST(" TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.scope_kind") " AS TEXT) AS scope_kind, "
    "pr.effect AS effect, pr.updated_at AS updated_at "
    "FROM policy_rules pr "
    "JOIN registries r ON r.key = " TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.registry_key") " "
    "ORDER BY pr.updated_at DESC, pr.id ASC";

// A count or offset as SQLite's signed integer (larger values mean "all").
inline std::int64_t clamp_count(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Every row of a built query, each read with `read`.
template <typename T, typename Reader>
[[nodiscard]] Result<std::vector<T>> run_query(const TaviscorStore& store, const QueryBuilder& query,
                                               Reader read) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(auto statement, connection->prepare(query.sql));
  int index = 0;
  for (const QueryBuilder::Value& value : query.params) {
    ++index;
    TAVISCOR_RETURN_IF_ERROR(std::visit([&](const auto& v) { return statement.bind(index, v); }, value));
  }
  return read_all<T>(statement, read);
}

}  // namespace taviscor::store::views
