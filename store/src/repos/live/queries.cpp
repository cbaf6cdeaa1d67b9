// The read and maintenance side of live monitoring.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "live_internal.hpp"
#include "live_prune_gate.hpp"
#include "maintenance_internal.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/repos/pooled.hpp"

namespace taviscor::store {
namespace {

// An event joined to its flow and the flow's two registry items. Inner
// joins: an event whose flow lacks an "app" or a "host" item is in no log.
constexpr std::string_view kLogJoins =
    "FROM live_events AS e "
    "JOIN live_monitoring AS lm ON lm.id = e.live_id "
    "JOIN registries AS a ON a.id = lm.app_id AND a.kind = 'app' "
    "JOIN registries AS h ON h.id = lm.host_id AND h.kind = 'host'";

struct LogRow {
  std::string data_json;
  std::optional<std::string> chat_id;
  std::string app_name;
  std::string host_url;
};

}  // namespace

template <>
struct RowColumns<LogRow> {
  static constexpr std::tuple columns{
      Column{"data_json", &LogRow::data_json},
      Column{"chat_id", &LogRow::chat_id},
      Column{"app_name", &LogRow::app_name},
      Column{"host_url", &LogRow::host_url},
  };
};

namespace {

// Parses and fills in each row; rows that do not parse are left out.
std::vector<nlohmann::json> log_values(const std::vector<LogRow>& rows) {
  std::vector<nlohmann::json> values;
  values.reserve(rows.size());
  for (const auto& row : rows) {
    auto data = live::parse_monitoring_json(row.data_json);
    if (!data) continue;
    values.push_back(inject_monitoring_metadata(std::move(*data), row.chat_id, row.app_name, row.host_url));
  }
  return values;
}

template <typename... Params>
Result<std::vector<nlohmann::json>> query_log(const TaviscorStore& store, std::string_view sql,
                                              const Params&... params) {
  std::vector<LogRow> rows;
  {
    TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
    TAVISCOR_ASSIGN_OR_RETURN(rows, connection->query_all<LogRow>(sql, read_row<LogRow>, params...));
  }
  return log_values(rows);
}

const std::string& flow_log_sql() {
  static const std::string sql = fmt::format(
      "SELECT e.data_json AS data_json, lm.chat_id AS chat_id, a.key AS app_name, h.key AS host_url {} "
      "WHERE lm.external_flow_id = ?1 ORDER BY e.timestamp ASC, e.rowid ASC",
      kLogJoins);
  return sql;
}

const std::string& plain_log_sql() {
  static const std::string sql = fmt::format(
      "SELECT e.data_json AS data_json, lm.chat_id AS chat_id, a.key AS app_name, h.key AS host_url {} "
      "WHERE e.timestamp > ?1 AND {} >= ?2 ORDER BY e.timestamp DESC, e.rowid DESC LIMIT ?3 OFFSET ?4",
      kLogJoins, live::rank_sql("e.signal_type", /*plain=*/true));
  return sql;
}

// The scoped events, each flow's best rank, the latest time of that rank,
// and the events at that time, of flows whose best rank reaches the minimum.
const std::string& latest_per_flow_log_sql() {
  static const std::string sql = fmt::format(
      "WITH scoped AS ("
      "SELECT e.rowid AS event_order, e.timestamp AS timestamp, e.data_json AS data_json, "
      "lm.external_flow_id AS flow_id, lm.chat_id AS chat_id, a.key AS app_name, h.key AS host_url, "
      "{} AS signal_rank {} WHERE e.timestamp > ?1), "
      "best AS (SELECT flow_id, MAX(signal_rank) AS best_rank FROM scoped GROUP BY flow_id), "
      "latest AS (SELECT s.flow_id AS flow_id, b.best_rank AS best_rank, MAX(s.timestamp) AS best_time "
      "FROM scoped AS s JOIN best AS b ON b.flow_id = s.flow_id AND s.signal_rank = b.best_rank "
      "GROUP BY s.flow_id) "
      "SELECT s.data_json AS data_json, s.chat_id AS chat_id, s.app_name AS app_name, s.host_url AS host_url "
      "FROM scoped AS s JOIN latest AS l ON l.flow_id = s.flow_id AND s.signal_rank = l.best_rank "
      "AND s.timestamp = l.best_time WHERE l.best_rank >= ?2 "
      "ORDER BY s.timestamp DESC, s.event_order DESC LIMIT ?3 OFFSET ?4",
      live::rank_sql("e.signal_type", /*plain=*/false), kLogJoins);
  return sql;
}

// The signals older than the cut-off or of flows last updated before it.
// SQLite answers each side of the OR from its own index (created_at, and
// live_id for the expired flows), so a prune that finds nothing reads a few
// index pages.
#define TAVISCOR_PRUNE_SIGNALS_WHERE \
  "created_at < ?1 OR live_id IN (SELECT id FROM live_monitoring WHERE updated_at < ?1)"
#define TAVISCOR_PRUNE_EVENTS_WHERE \
  "timestamp < ?1 OR live_id IN (SELECT id FROM live_monitoring WHERE updated_at < ?1)"
#define TAVISCOR_PRUNE_FLOWS_WHERE "updated_at < ?1"

constexpr std::string_view kPruneSignals = "DELETE FROM signals WHERE " TAVISCOR_PRUNE_SIGNALS_WHERE;
constexpr std::string_view kPruneEvents = "DELETE FROM live_events WHERE " TAVISCOR_PRUNE_EVENTS_WHERE;
constexpr std::string_view kPruneFlows = "DELETE FROM live_monitoring WHERE " TAVISCOR_PRUNE_FLOWS_WHERE;
// Whether any of the three would remove a row: a read, which takes no lock.
// A signal or event of an expired flow goes only while that flow is there
// to be removed too, so the flows' own test covers that half of the others'.
constexpr std::string_view kAnyExpired =
    "SELECT (EXISTS (SELECT 1 FROM live_monitoring WHERE " TAVISCOR_PRUNE_FLOWS_WHERE
    ") OR EXISTS (SELECT 1 FROM signals WHERE created_at < ?1"
    ") OR EXISTS (SELECT 1 FROM live_events WHERE timestamp < ?1)) AS n";
#undef TAVISCOR_PRUNE_SIGNALS_WHERE
#undef TAVISCOR_PRUNE_EVENTS_WHERE
#undef TAVISCOR_PRUNE_FLOWS_WHERE

Result<std::int64_t> read_count(const Row& row) { return row.integer("n"); }
Result<std::optional<double>> read_average(const Row& row) { return row.optional_real("average"); }

}  // namespace

namespace live {

Result<void> prune_expired_on(Connection& connection, std::int64_t cutoff) {
  for (const std::string_view sql : {kPruneSignals, kPruneEvents, kPruneFlows}) {
    TAVISCOR_RETURN_IF_ERROR(connection.execute(sql, cutoff));
  }
  return {};
}

}  // namespace live

Result<void> LiveRepo::prune_expired(std::int64_t cutoff) const {
  LivePruneGate& gate = store_.live_prune_gate();
  // The request is made before the count is read: a prune that begins
  // after the read (and counts first, then takes the requests) sees it.
  std::int64_t asked = gate.requested.load();
  while (asked < cutoff && !gate.requested.compare_exchange_weak(asked, cutoff)) {
  }
  const std::uint64_t begun_before = gate.begun.load();
  std::lock_guard turn(gate.turn);
  // A prune that began after this call and reached at least its cut-off
  // removed everything this one would: the result is the same as if both
  // had run together.
  if (gate.done_number > begun_before && gate.done_cutoff >= cutoff) return {};
  const std::uint64_t number = ++gate.begun;
  // This prune goes as far as the latest cut-off asked for by the callers
  // waiting behind it, each of which would remove that much itself. Taken
  // requests are cleared, so a clock set back never prunes past what a
  // caller asked.
  cutoff = std::max(cutoff, gate.requested.exchange(std::numeric_limits<std::int64_t>::min()));
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  // Each deletion holds the write lock while it searches; when a read finds
  // nothing expired, the lock is not taken at all.
  TAVISCOR_ASSIGN_OR_RETURN(const auto any_expired,
                            query_one<std::int64_t>(*connection, kAnyExpired, read_count, cutoff));
  if (any_expired.value_or(1) != 0) TAVISCOR_RETURN_IF_ERROR(live::prune_expired_on(*connection, cutoff));
  gate.done_number = number;
  gate.done_cutoff = cutoff;
  return {};
}

Result<std::vector<DeletedRows>> LiveRepo::clear_all() const {
  static constexpr std::string_view kTables[] = {"signals", "live_events", "live_monitoring"};
  return delete_all_rows_in_one_transaction(store_, kTables);
}

Result<std::vector<ConversationLogRow>> LiveRepo::conversation_log_rows() const {
  return query_pooled<ConversationLogRow>(
      store_,
      "SELECT lm.chat_id, le.timestamp, le.data_json, a.key AS app_name, h.key AS host_url\n"
      "             FROM live_events le\n"
      "             JOIN live_monitoring lm ON lm.id = le.live_id\n"
      "             JOIN registries a ON a.id = lm.app_id AND a.kind = 'app'\n"
      "             JOIN registries h ON h.id = lm.host_id AND h.kind = 'host'\n"
      "             WHERE lm.chat_id IS NOT NULL AND lm.chat_id != ''\n"
      "             ORDER BY lm.chat_id ASC, le.timestamp ASC",
      read_conversation_log_row);
}

Result<MonitoringStats> LiveRepo::monitoring_stats(std::int64_t since) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  MonitoringStats stats;
  TAVISCOR_ASSIGN_OR_RETURN(
      const auto flows,
      connection->query_required<std::int64_t>(
          "monitored flows", "SELECT COUNT(*) AS n FROM live_monitoring WHERE updated_at > ?1", read_count,
          since));
  TAVISCOR_ASSIGN_OR_RETURN(const auto average, connection->query_required<std::optional<double>>(
                                                    "average latency",
                                                    "SELECT AVG(latency_ms) AS average FROM live_events "
                                                    "WHERE timestamp > ?1 AND latency_ms IS NOT NULL",
                                                    read_average, since));
  TAVISCOR_ASSIGN_OR_RETURN(const auto ai_flows,
                            connection->query_required<std::int64_t>(
                                "ai flows",
                                "SELECT COUNT(DISTINCT live_id) AS n FROM live_events "
                                "WHERE timestamp > ?1 AND signal_type = 'full_extraction_signal'",
                                read_count, since));
  stats.monitored_flows = flows;
  stats.avg_latency = average.value_or(0.0);
  stats.ai_flows_detected = ai_flows;
  return stats;
}

Result<std::vector<nlohmann::json>> LiveRepo::flow_logs(std::string_view flow_id) const {
  return query_log(store_, flow_log_sql(), flow_id);
}

Result<std::vector<nlohmann::json>> LiveRepo::monitoring_logs(std::int64_t since, int min_rank,
                                                              std::int64_t limit, std::int64_t offset,
                                                              bool latest_per_flow) const {
  const std::string& sql = latest_per_flow ? latest_per_flow_log_sql() : plain_log_sql();
  return query_log(store_, sql, since, min_rank, limit, offset);
}

std::optional<LegacyMonitoringLogJson> legacy_monitoring_log_json(const ConversationLogRow& row) {
  auto data = live::parse_monitoring_json(row.data_json);
  if (!data) return std::nullopt;
  return LegacyMonitoringLogJson{
      .chat_id = row.chat_id,
      .timestamp = row.timestamp,
      .value = inject_monitoring_metadata(std::move(*data), row.chat_id, row.app_name, row.host_url),
  };
}

}  // namespace taviscor::store
