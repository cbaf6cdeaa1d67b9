#pragma once

// Query texts and helpers shared by the read model's source files.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/views/audit_lists.hpp"

// A member of a stored JSON column, read only when the column holds valid
// JSON: json_extract fails the whole statement on a malformed document, and
// one bad row must not break a page for good. `column` and `path` are
// literals of this program, never outside input.
#define TAVISCOR_VALID_JSON_EXTRACT(column, path) \
  "CASE WHEN json_valid(" column ") THEN json_extract(" column ", '" path "') END"

namespace taviscor::store::views {

// The audit list: each audit with its trail's chat, app and host keys, its
// result and its texts. Audits whose trail's app or host is not a registry
// item of that kind are never listed. Ends in "WHERE 1=1" for the filters.
inline constexpr std::string_view kAuditJoinedSelect =
    "SELECT a.id AS audit_id, a.trail_id AS trail_id, t.chat_id AS chat_id, a.audit_type AS audit_type, "
    "a.start_ts AS start_ts, c.input_text AS input_text, c.output_text AS output_text, ap.key AS app_name, "
    "h.key AS host, r.action AS decision, r.threat_level AS risk_level "
    "FROM audits a "
    "JOIN audit_trails t ON t.id = a.trail_id "
    "JOIN registries ap ON ap.id = t.app_id AND ap.kind = 'app' "
    "JOIN registries h ON h.id = t.host_id AND h.kind = 'host' "
    "LEFT JOIN audit_results r ON r.id = a.result_id "
    "LEFT JOIN audit_content c ON c.audit_id = a.id "
    "WHERE 1=1";

// A count or offset as SQLite's signed integer (larger values mean "all").
inline std::int64_t clamp_count(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Every row of a built query, each read with `read`.
template <typename T, typename Reader>
[[nodiscard]] Result<std::vector<T>> run_query(const TaviscorStore& store, const QueryBuilder& query, Reader read) {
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
