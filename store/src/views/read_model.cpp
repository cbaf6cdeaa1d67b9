#include "taviscor/store/views/read_model.hpp"

#include <limits>
#include <utility>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/unicode_text.hpp"

#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/repos/settings.hpp"
#include "views/view_queries.hpp"

namespace taviscor::store {

// The joined live query's row; the expressions are over its joins
// (live_monitoring lm, registries a and h). The process id is read only
// from metadata that is valid JSON: a malformed column must not fail every
// later read of the live rows. The policy fields are filled afterwards.
template <>
struct RowColumns<views::LiveJoinedRow> {
  static constexpr std::tuple columns{
      Column{"live_id", &views::LiveJoinedRow::live_id, "lm.id"},
      Column{"trail_id", &views::LiveJoinedRow::trail_id, "lm.trail_id"},
      Column{"chat_id", &views::LiveJoinedRow::chat_id, "lm.chat_id"},
      Column{"app_id", &views::LiveJoinedRow::app_id, "a.id"},
      Column{"app_name", &views::LiveJoinedRow::app_name, "a.key"},
      Column{
          "process_id", &views::LiveJoinedRow::process_id,
          "CAST(CASE WHEN json_valid(a.metadata_json) THEN json_extract(a.metadata_json, '$.process_id') END "
          "AS INTEGER)"},
      Column{"host_id", &views::LiveJoinedRow::host_id, "h.id"},
      Column{"host", &views::LiveJoinedRow::host, "h.key"},
      Column{"host_name", &views::LiveJoinedRow::host_name, "h.display_name"},
      Column{"status", &views::LiveJoinedRow::status, "lm.status"},
      Column{"phase", &views::LiveJoinedRow::phase, "lm.phase"},
      Column{"current_signal", &views::LiveJoinedRow::current_signal, "lm.current_signal"},
      Column{"risk_score", &views::LiveJoinedRow::risk_score, "lm.highest_risk_score"},
      Column{"updated_at", &views::LiveJoinedRow::updated_at, "lm.updated_at"},
      // `IS` is equality that also matches two NULLs: a flow without chat
      // id matches only trails without one.
      Column{
          "latest_audit_end_ms", &views::LiveJoinedRow::latest_audit_end_ms,
          "(SELECT MAX(t.ended_at) FROM audit_trails t WHERE t.app_id = lm.app_id AND t.host_id = lm.host_id "
          "AND t.chat_id IS lm.chat_id AND t.ended_at >= lm.updated_at)"},
  };
};

namespace views {
namespace {

constexpr std::int64_t kNoUpperBound = std::numeric_limits<std::int64_t>::max();
constexpr int kDangerBlocks = 6;

const std::string& live_joined_select() {
  static const std::string sql = "SELECT " + select_list<LiveJoinedRow>() +
                                 " FROM live_monitoring lm "
                                 "JOIN registries a ON a.id = lm.app_id AND a.kind = 'app' "
                                 "JOIN registries h ON h.id = lm.host_id AND h.kind = 'host' ";
  return sql;
}

// Rules of enabled sets for app and host items, unscoped, best first. Match
// JSON that is not valid JSON matches no item.
constexpr std::string_view kActivePolicyEffects =
    "SELECT r.kind AS kind, r.key AS registry_key, pr.effect AS effect "
    "FROM policy_rules pr "
    "JOIN policy_sets ps ON ps.id = pr.policy_set_id "
    "JOIN registries r ON r.key = " TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.registry_key") " "
    "WHERE ps.enabled = 1 AND r.kind IN ('app', 'host') "
    "AND " TAVISCOR_VALID_JSON_EXTRACT("pr.match_json", "$.scope_key") " IS NULL "
    "ORDER BY ps.priority DESC, pr.priority DESC, pr.updated_at DESC, pr.id ASC";

Result<std::int64_t> read_count(const Row& row) { return row.integer("n"); }

}  // namespace

ReadModel::ReadModel(TaviscorStore store, const ReadModelOptions& options)
    : store_(std::move(store)),
      clock_(options.clock ? options.clock : &platform::system_clock()),
      parallel_(options.parallel) {}

std::int64_t ReadModel::now_ms() const { return platform::unix_millis(clock_->now()); }

std::int64_t ReadModel::today_start_ms() const { return views::today_start_ms(now_ms()); }

Result<void> ReadModel::together(std::vector<std::function<Result<void>()>> reads) const {
  if (parallel_ == nullptr || reads.size() < 2) {
    for (const auto& read : reads) TAVISCOR_RETURN_IF_ERROR(read());
    return {};
  }
  std::vector<Result<void>> results(reads.size());
  std::vector<std::function<void()>> tasks;
  tasks.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    tasks.emplace_back([&reads, &results, i] { results[i] = reads[i](); });
  }
  parallel_->run_all(tasks);
  for (auto& result : results) {
    if (!result) return result;
  }
  return {};
}

Result<std::vector<LiveJoinedRow>> ReadModel::query_live_joined_rows() const {
  return query_live_joined_rows_since(now_ms() - kLiveWindowMs);
}

Result<std::vector<LiveJoinedRow>> ReadModel::query_live_joined_rows_since(std::int64_t cutoff_ms) const {
  std::vector<LiveJoinedRow> rows;
  PolicyEffects effects;
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(
            rows, query_pooled<LiveJoinedRow>(
                      store_, live_joined_select() + "WHERE lm.updated_at >= ?1 ORDER BY lm.updated_at DESC",
                      read_row<LiveJoinedRow>, cutoff_ms));
        return {};
      },
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(effects, query_active_policy_effects());
        return {};
      },
  }));
  apply_live_policy_effects(rows, effects);
  return rows;
}

Result<std::optional<LiveJoinedRow>> ReadModel::query_live_joined_row(std::string_view live_id) const {
  std::optional<LiveJoinedRow> row;
  PolicyEffects effects;
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(
            row, query_one_pooled<LiveJoinedRow>(store_, live_joined_select() + "WHERE lm.id = ?1",
                                                 read_row<LiveJoinedRow>, live_id));
        return {};
      },
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(effects, query_active_policy_effects());
        return {};
      },
  }));
  if (!row) return std::optional<LiveJoinedRow>();
  std::vector<LiveJoinedRow> one{std::move(*row)};
  apply_live_policy_effects(one, effects);
  return std::optional<LiveJoinedRow>(std::move(one.front()));
}

Result<PolicyEffects> ReadModel::query_active_policy_effects() const {
  TAVISCOR_ASSIGN_OR_RETURN(auto rows, query_pooled<ActivePolicyEffectRow>(store_, kActivePolicyEffects,
                                                                           read_active_policy_effect_row));
  PolicyEffects effects;
  for (ActivePolicyEffectRow& row : rows) {
    // The first row of a key wins: rows come best first.
    auto& map = row.kind == "app" ? effects.app : effects.host;
    map.try_emplace(std::move(row.registry_key), std::move(row.effect));
  }
  return effects;
}

Result<std::vector<AuditJoinedRow>> ReadModel::query_audit_rows(const inputs::AuditPageFilters& filters,
                                                                std::uint64_t limit,
                                                                std::uint64_t offset) const {
  const auto given = [](const std::optional<std::string>& text) {
    return text && !common::trim_unicode_view(*text).empty();
  };
  bool by_key = false;
  if (given(filters.app_name) || given(filters.host)) {
    TAVISCOR_ASSIGN_OR_RETURN(by_key, page_from_key_side(filters, limit, offset));
  }
  QueryBuilder query{std::string(kAuditPageWrapHead), {}};
  query.sql += by_key ? kAuditJoinedByKey : kAuditJoinedByTime;
  push_audit_filters(query, filters);
  query.push(" ORDER BY a.start_ts DESC LIMIT ?", clamp_count(limit));
  query.push(" OFFSET ?", clamp_count(offset));
  query.sql += kAuditPageWrapTail;
  return run_query<AuditJoinedRow>(store_, query, read_audit_joined_row);
}

// Walking the audits newest first reads about (offset + limit) * all /
// matching rows before the page is complete; starting from the key's items
// reads and sorts the matching rows. The totals give both sizes at once.
Result<bool> ReadModel::page_from_key_side(const inputs::AuditPageFilters& filters, std::uint64_t limit,
                                           std::uint64_t offset) const {
  inputs::AuditPageFilters keys_only;
  keys_only.app_name = filters.app_name;
  keys_only.host = filters.host;
  QueryBuilder matching{std::string(kAuditTotalsCountSelect), {}};
  push_audit_filters(matching, keys_only);
  TAVISCOR_ASSIGN_OR_RETURN(auto matched, run_query<std::int64_t>(store_, matching, read_count));
  QueryBuilder all{std::string(kAuditTotalsCountSelect), {}};
  TAVISCOR_ASSIGN_OR_RETURN(auto total, run_query<std::int64_t>(store_, all, read_count));
  const double m = matched.empty() ? 0.0 : static_cast<double>(matched.front());
  const double n = total.empty() ? 0.0 : static_cast<double>(total.front());
  const double wanted = static_cast<double>(offset) + static_cast<double>(limit);
  return m * m < wanted * n || m < 1.0;
}

Result<std::vector<RecentAuditItemView>> ReadModel::list_recent_audits(std::uint64_t limit) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto rows, query_audit_rows({}, limit, 0));
  const std::int64_t now = now_ms();
  std::vector<RecentAuditItemView> items;
  items.reserve(rows.size());
  for (AuditJoinedRow& row : rows) {
    RecentAuditItemView item;
    item.title = build_audit_title(row.audit_type, row.input_text, row.output_text, row.app_name, row.host);
    item.audit_id = std::move(row.audit_id);
    item.trail_id = std::move(row.trail_id);
    item.audit_type = std::move(row.audit_type);
    item.decision = row.decision.value_or("allow");
    item.risk_level = row.risk_level.value_or("low");
    item.timestamp_ms = row.start_ts;
    item.time_label = recent_audit_time_label(row.start_ts, now);
    item.app_name = std::move(row.app_name);
    item.host = std::move(row.host);
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

constexpr std::int64_t kQuarterHourMs = 900'000;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

Result<AuditTotals> read_totals(const Row& row) {
  AuditTotals out;
  TAVISCOR_ASSIGN_OR_RETURN(out.total, row.integer("n"));
  TAVISCOR_ASSIGN_OR_RETURN(out.blocked, row.integer("b"));
  return out;
}

}  // namespace

Result<AuditTotals> ReadModel::audit_totals_between(std::int64_t from_ms, std::int64_t to_ms) const {
  AuditTotals sum;
  const auto scan = [&](std::int64_t from, std::int64_t to) -> Result<void> {
    if (from >= to) return {};
    TAVISCOR_ASSIGN_OR_RETURN(
        auto part,
        query_one_pooled<AuditTotals>(
            store_,
            "SELECT COUNT(*) AS n, COALESCE(SUM(r.action = 'block'), 0) AS b "
            "FROM audits a INDEXED BY idx_audits_start_result "
            "LEFT JOIN audit_results r ON r.id = a.result_id WHERE a.start_ts >= ?1 AND a.start_ts < ?2",
            read_totals, from, to));
    if (part) {
      sum.total += part->total;
      sum.blocked += part->blocked;
    }
    return {};
  };
  if (from_ms >= to_ms) return sum;
  // Whole buckets [first, last): bucket k holds the starts in [kQ, (k+1)Q).
  std::int64_t first = floor_div(from_ms, kQuarterHourMs);
  // In 128 bits: the bucket's start may lie below the smallest 64-bit value.
  if (static_cast<__int128>(first) * kQuarterHourMs < from_ms) ++first;
  const std::int64_t last = floor_div(to_ms, kQuarterHourMs);
  if (first >= last) {
    TAVISCOR_RETURN_IF_ERROR(scan(from_ms, to_ms));
    return sum;
  }
  TAVISCOR_RETURN_IF_ERROR(scan(from_ms, first * kQuarterHourMs));
  TAVISCOR_ASSIGN_OR_RETURN(
      auto whole,
      query_one_pooled<AuditTotals>(
          store_,
          "SELECT COALESCE(SUM(total), 0) AS n, COALESCE(SUM(blocked), 0) AS b FROM audit_time_totals "
          "WHERE bucket >= ?1 AND bucket < ?2",
          read_totals, first, last));
  if (whole) {
    sum.total += whole->total;
    sum.blocked += whole->blocked;
  }
  TAVISCOR_RETURN_IF_ERROR(scan(last * kQuarterHourMs, to_ms));
  return sum;
}

// Audits in [from, to) whose result action is "block", from the totals.
Result<std::int64_t> ReadModel::count_blocked_audits_between(std::int64_t from_ms, std::int64_t to_ms) const {
  TAVISCOR_ASSIGN_OR_RETURN(const AuditTotals totals, audit_totals_between(from_ms, to_ms));
  return totals.blocked;
}

Result<std::int64_t> ReadModel::count_blocked_policy_actions_between(std::int64_t from_ms,
                                                                     std::int64_t to_ms) const {
  TAVISCOR_ASSIGN_OR_RETURN(
      auto count,
      query_one_pooled<std::int64_t>(store_,
                                     "SELECT COUNT(*) AS n FROM policy_action_history "
                                     "WHERE created_at >= ?1 AND created_at < ?2 AND decision = 'block'",
                                     read_count, from_ms, to_ms));
  return count.value_or(0);
}

Result<std::int64_t> ReadModel::count_blocked_total_since(std::int64_t since_ms) const {
  std::int64_t audits = 0;
  std::int64_t actions = 0;
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(audits, count_blocked_audits_between(since_ms, kNoUpperBound));
        return {};
      },
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(actions, count_blocked_policy_actions_between(since_ms, kNoUpperBound));
        return {};
      },
  }));
  return audits + actions;
}

Result<double> ReadModel::average_live_latency_since(std::int64_t since_ms) const {
  TAVISCOR_ASSIGN_OR_RETURN(
      auto average, query_one_pooled<std::optional<double>>(
                        store_, "SELECT AVG(latency_ms) AS average FROM live_events WHERE timestamp >= ?1",
                        [](const Row& row) { return row.optional_real("average"); }, since_ms));
  return average && *average ? **average : 0.0;
}

Result<ProtectionStatusView> ReadModel::query_protection_status() const {
  TAVISCOR_ASSIGN_OR_RETURN(auto setting, SettingsRepo(store_).get("detection_mode"));
  // Only a stored JSON string names a mode; anything else reads as "protect".
  std::string mode = "protect";
  if (setting) {
    const auto value = common::parse_strict_json(setting->value);
    if (value && value->is_string()) mode = value->get<std::string>();
  }
  TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t blocks, count_blocked_total_since(today_start_ms()));
  if (mode != "monitor") return protecting_status();
  return blocks >= kDangerBlocks ? danger_status() : monitoring_status();
}

}  // namespace views
}  // namespace taviscor::store
