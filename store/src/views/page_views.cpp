// The page views: each composes the read model's queries as its page shows
// them.

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "taviscor/common/unicode_text.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/repos/policy.hpp"
#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/repos/registry.hpp"
#include "taviscor/store/repos/settings.hpp"
#include "taviscor/store/views/read_model.hpp"
#include "views/view_queries.hpp"

namespace taviscor::store::views {
namespace {

constexpr std::int64_t kNoUpperBound = std::numeric_limits<std::int64_t>::max();
// Six times 86,400,000 ms. Subtracted from today's midnight it gives a span of seven days that
// includes today.
constexpr std::int64_t kSixDaysMs = 518'400'000;
// The comparison is strict, so an average of exactly 150.0 still counts as not slow.
constexpr double kHighLatencyMs = 150.0;
constexpr std::uint64_t kMaxPageSize = 100;
constexpr std::uint64_t kDefaultPageSize = 20;
constexpr std::size_t kTopEntities = 6;
// The detail of AuditRepo::get_audit_detail for an audit without its trail.
constexpr std::string_view kMissingTrailDetail = "audit trail must exist for stored audit";

// Count queries read through this must name their result column "n".
Result<std::int64_t> read_count(const Row& row) { return row.integer("n"); }

// The parameters follow the field order of KpiCardView, which is filled by position. Several
// neighbours have the same type, so swapped arguments would still compile.
KpiCardView card(std::string key, std::string label, std::string value, std::optional<std::string> subtext,
                 std::optional<std::string> status, std::optional<std::string> status_label,
                 std::optional<std::string> icon) {
  return KpiCardView{std::move(key),    std::move(label),        std::move(value), std::move(subtext),
                     std::move(status), std::move(status_label), std::move(icon)};
}

std::string latency_text(double average) { return fmt::format("{:.1f}ms", average); }

// The lower bound of 1 matters as much as the upper one: the page arithmetic divides by this
// value. A size of 0 becomes 1 and 500 becomes 100.
std::uint64_t clamp_page_size(std::uint64_t page_size) {
  return std::clamp<std::uint64_t>(page_size, 1, kMaxPageSize);
}

// The last page that holds an item; 0 without items.
std::uint64_t clamp_page(std::uint64_t page, std::uint64_t page_size, std::uint64_t total) {
  // Without items the subtraction would wrap around, hence the separate case. With 41 items and
  // size 20 the last page is (41 - 1) / 20 = 2, so a request for page 9 gets page 2.
  return total == 0 ? 0 : std::min(page, (total - 1) / page_size);
}

template <typename T>
Result<std::vector<std::string>> read_texts(const TaviscorStore& store, std::string_view sql,
                                            const char* column) {
  // The reader captures the column name as a bare pointer, so it must stay valid while the query
  // runs; the callers pass literals.
  return query_pooled<std::string>(store, sql, [column](const Row& row) { return row.text(column); });
}

// Distinct values of an indexed column without scanning every row: each
// step seeks the next value above the last one found.
std::string distinct_by_seek(std::string_view table, std::string_view column) {
  // Table and column become part of the SQL text, so they must be names fixed in the code. For the
  // stored values a, a, b the steps yield a, b and then NULL, since MIN over no rows is NULL. That
  // NULL ends the recursion and the outer WHERE drops it.
  return fmt::format(
      "WITH RECURSIVE v(value) AS (SELECT MIN({1}) FROM {0} "
      "UNION ALL SELECT (SELECT MIN({1}) FROM {0} WHERE {1} > v.value) FROM v WHERE v.value IS NOT NULL) "
      "SELECT value FROM v WHERE value IS NOT NULL",
      table, column);
}

// The per (app, host) audit totals with the app and host items they name,
// read in one snapshot: the unfiltered list count and both top lists are
// sums over them, added up here instead of joining each pair in SQL.
struct PairTotal {
  std::string app_id;
  std::string host_id;
  std::int64_t total = 0;
  // A part of `total`, not an addition to it: the allowed audits are total - blocked.
  std::int64_t blocked = 0;
};

// What a registry row says about an id. The kind is kept because an id counts as an app or a host
// only when its row has that kind.
struct ItemKey {
  std::string kind;
  std::string key;
};

struct PairTotalsSnapshot {
  std::vector<PairTotal> pairs;
  // Keyed by registry id; it holds only items of the kinds "app" and "host".
  std::unordered_map<std::string, ItemKey> items;
  std::int64_t all_audits = 0;  // whatever their trail, from the per type totals

  // The item `id` when it is of `kind`, as the SQL joins match it.
  [[nodiscard]] const ItemKey* item(const std::string& id, std::string_view kind) const {
    // An unknown id and an id of another kind both give a null pointer. The pointer leads into
    // `items`, so it must not be used after the snapshot is changed or destroyed.
    const auto found = items.find(id);
    return found != items.end() && found->second.kind == kind ? &found->second : nullptr;
  }
};

Result<PairTotal> read_pair_total(const Row& row) {
  PairTotal out;
  TAVISCOR_ASSIGN_OR_RETURN(out.app_id, row.text("app_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.host_id, row.text("host_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.total, row.integer("total"));
  TAVISCOR_ASSIGN_OR_RETURN(out.blocked, row.integer("blocked"));
  return out;
}

using IdentifiedItemKey = std::pair<std::string, ItemKey>;

// The id comes apart from the item so that read_pair_totals can move it into the map as the key.
Result<IdentifiedItemKey> read_item_key(const Row& row) {
  IdentifiedItemKey out;
  TAVISCOR_ASSIGN_OR_RETURN(out.first, row.text("id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.second.kind, row.text("kind"));
  TAVISCOR_ASSIGN_OR_RETURN(out.second.key, row.text("key"));
  return out;
}

// Three reads on one connection inside one transaction, so that they describe the same state.
// Without it, an audit written between them could appear in all_audits but not in the pairs, and
// listed_audit_totals would report a difference that does not exist.
Result<PairTotalsSnapshot> read_pair_totals(const TaviscorStore& store) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(auto snapshot, Transaction::begin(*connection));
  PairTotalsSnapshot out;
  TAVISCOR_ASSIGN_OR_RETURN(
      out.pairs, connection->query_all<PairTotal>(
                     "SELECT app_id, host_id, total, blocked FROM audit_pair_totals", read_pair_total));
  TAVISCOR_ASSIGN_OR_RETURN(
      auto items, connection->query_all<IdentifiedItemKey>(
                      "SELECT id, kind, key FROM registries WHERE kind IN ('app', 'host')", read_item_key));
  TAVISCOR_ASSIGN_OR_RETURN(out.all_audits, connection->query_required<std::int64_t>(
                                                "all audits", kAuditKindCountSelect, read_count));
  TAVISCOR_RETURN_IF_ERROR(snapshot.commit());
  // The map is built after the commit, so the transaction does not stay open for work that needs
  // no database.
  out.items.reserve(items.size());
  for (auto& [id, item] : items) out.items.emplace(std::move(id), std::move(item));
  return out;
}

// Audits of the pairs whose app and host are items of their kinds.
std::int64_t listed_total(const PairTotalsSnapshot& snapshot) {
  std::int64_t sum = 0;
  for (const PairTotal& pair : snapshot.pairs) {
    // Both ids must resolve. A pair whose app is known but whose host row is missing, or has
    // another kind, adds nothing, which makes this sum smaller than all_audits.
    if (snapshot.item(pair.app_id, "app") && snapshot.item(pair.host_id, "host")) sum += pair.total;
  }
  return sum;
}

// Allowed and blocked audits of all time per item of the kind ("app" or
// "host"; an audit without a result counts as allowed): the pairs' totals
// added up per item; items without audits are left out. By blocked count,
// then total, then key (byte order), at most `limit`.
std::vector<TopEntityRatioView> top_entities(const PairTotalsSnapshot& pairs, std::string_view entity_type,
                                             std::size_t limit) {
  const bool apps = entity_type == "app";
  // The keys are views of the ids inside `pairs`, and the rows hold copies of id and label. The
  // snapshot therefore has to outlive this map but not the returned list.
  std::unordered_map<std::string_view, EntityRatioRow> by_item;
  for (const PairTotal& pair : pairs.pairs) {
    const std::string& id = apps ? pair.app_id : pair.host_id;
    const ItemKey* item = pairs.item(id, entity_type);
    if (item == nullptr) continue;
    // The first pair of an item creates its row with zero counts and later pairs find that row
    // again. An app with the pairs (total 5, blocked 2) and (total 3, blocked 0) ends with 2
    // blocked and 6 approved.
    auto [at, added] = by_item.try_emplace(id, EntityRatioRow{id, item->key, 0, 0});
    at->second.blocked_count += pair.blocked;
    at->second.approved_count += pair.total - pair.blocked;
  }
  std::vector<EntityRatioRow> rows;
  for (auto& [id, row] : by_item) {
    // A pair may be stored with a total of 0, so an item can have a row here and still have no
    // audits.
    if (row.blocked_count + row.approved_count > 0) rows.push_back(std::move(row));
  }
  std::vector<TopEntityRatioView> out;
  out.reserve(rows.size());
  for (EntityRatioRow& row : rows) {
    const std::int64_t total = row.approved_count + row.blocked_count;
    out.push_back(TopEntityRatioView{
        .entity_type = std::string(entity_type),
        .entity_id = std::move(row.entity_id),
        .label = std::move(row.label),
        .approved_count = row.approved_count,
        .blocked_count = row.blocked_count,
        .approved_ratio =
            total == 0 ? 0.0 : static_cast<double>(row.approved_count) / static_cast<double>(total),
        .blocked_ratio =
            total == 0 ? 0.0 : static_cast<double>(row.blocked_count) / static_cast<double>(total)});
  }
  // The rows come out of a hash map in no fixed order, so the tie breaks are what keeps the list
  // the same from one poll to the next. An item with 3 blocked of 5 precedes one with 2 blocked of
  // 50; with equal blocked counts the larger total goes first.
  std::stable_sort(out.begin(), out.end(), [](const TopEntityRatioView& a, const TopEntityRatioView& b) {
    if (a.blocked_count != b.blocked_count) return a.blocked_count > b.blocked_count;
    const std::int64_t total_a = a.approved_count + a.blocked_count;
    const std::int64_t total_b = b.approved_count + b.blocked_count;
    if (total_a != total_b) return total_a > total_b;
    return a.label < b.label;  // std::string compares bytes
  });
  // Cut only after sorting, because an item at the end of the unsorted rows may belong at the top.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

// A flow updated before this instant is "done" by its idle time alone, whatever the end of its
// latest audit. The extra second keeps that true when the status is later worked out with a clock
// reading up to a second earlier than this one.
std::int64_t ReadModel::status_horizon_ms() const { return now_ms() - kActiveIdleMs - 1000; }

Result<std::vector<LiveJoinedRow>> ReadModel::query_active_rows() const {
  return query_live_rows_with_effects(now_ms() - kActiveIdleMs, status_horizon_ms());
}

Result<void> ReadModel::prune_live_data() const {
  // This is a write and goes through writer_, while the page queries go through store_.
  return LiveRepo(writer_).prune_expired(now_ms() - kLiveWindowMs);
}

// --- dashboard ---------------------------------------------------------------

// Every audit counts here, listed or not: the time totals answer exactly.
Result<std::int64_t> ReadModel::count_audits_between(std::int64_t from_ms, std::int64_t to_ms) const {
  TAVISCOR_ASSIGN_OR_RETURN(const AuditTotals totals, audit_totals_between(from_ms, to_ms));
  return totals.total;
}

Result<std::int64_t> ReadModel::count_audits_since(std::int64_t since_ms) const {
  // The open end is expressed as the largest integer, so one range query serves both kinds of
  // count.
  return count_audits_between(since_ms, kNoUpperBound);
}

Result<std::vector<HistoryBarView>> ReadModel::build_history_bars(int days) const {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Days are handled as day numbers, so stepping by one crosses month and year ends without
  // special cases and does not depend on the length of a local day.
  const std::int64_t today = platform::days_from_civil(local_date_of(now_ms()));
  // Today is included: with 7 days and today as number 20000 the first day is 19994. Zero or a
  // negative count gives today alone.
  const std::int64_t first = today - std::max(days, 1) + 1;
  std::vector<HistoryBarView> bars;
  for (std::int64_t day = first; day <= today; ++day) {
    const platform::CivilDate date = platform::civil_from_days(day);
    HistoryBarView bar;
    // The key must have the same form as the strftime pattern in the query below, since the rows
    // read there are matched to the bars by this text.
    bar.day_key = fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
    // The table starts with Sunday, so the weekday number used as index has to be 0 for Sunday and
    // 6 for Saturday.
    bar.label = kWeekdays[platform::weekday(date)];
    bars.push_back(std::move(bar));
  }
  // A local day is the span between two local midnights. When every
  // midnight exists, the counts come from the time totals; otherwise (a day
  // without midnight) each audit's local date is computed by the database.
  std::vector<std::int64_t> starts;
  // Runs one day past today, because tomorrow's midnight closes today's span: 7 bars need 8
  // starts.
  for (std::int64_t day = first; day <= today + 1; ++day) {
    const auto seconds = platform::local_midnight(platform::civil_from_days(day));
    // Stopping here leaves the list short, and the size check below then chooses the slower query
    // for the whole range. Mixing both ways within one chart is avoided.
    if (!seconds) break;
    starts.push_back(*seconds * 1000);
  }
  if (starts.size() == bars.size() + 1) {
    for (std::size_t i = 0; i < bars.size(); ++i) {
      // Neighbouring spans share their boundary value: the end passed for one day is the start
      // passed for the next.
      TAVISCOR_ASSIGN_OR_RETURN(const AuditTotals totals, audit_totals_between(starts[i], starts[i + 1]));
      bars[i].total_audits = totals.total;
      bars[i].blocked_audits = totals.blocked;
    }
    return bars;
  }
  // The lower bound is 0 when the first day itself has no midnight. The query then returns older
  // days too; they match no bar and are dropped in the lookup below. An audit without a result
  // counts in the total but not as blocked.
  TAVISCOR_ASSIGN_OR_RETURN(
      auto rows,
      query_pooled<HistoryBarView>(
          store_,
          // The weekday label comes from the day list above, not from here.
          "SELECT strftime('%Y-%m-%d', a.start_ts / 1000, 'unixepoch', 'localtime') AS day_key, '' AS label, "
          "COUNT(*) AS total_audits, SUM(CASE WHEN r.action = 'block' THEN 1 ELSE 0 END) AS blocked_audits "
          "FROM audits a LEFT JOIN audit_results r ON r.id = a.result_id "
          "WHERE a.start_ts >= ?1 GROUP BY day_key ORDER BY day_key ASC",
          read_row<HistoryBarView>, local_day_start_ms(platform::civil_from_days(first))));
  // The map points into `rows`, which must stay alive and unchanged until the bars are filled.
  std::unordered_map<std::string, const HistoryBarView*> by_day;
  for (const auto& row : rows) by_day.emplace(row.day_key, &row);
  for (HistoryBarView& bar : bars) {
    // The query returns no row for a day without audits, so such a bar keeps the counts it was
    // created with and still appears in the chart.
    if (const auto found = by_day.find(bar.day_key); found != by_day.end()) {
      bar.total_audits = found->second->total_audits;
      bar.blocked_audits = found->second->blocked_audits;
    }
  }
  return bars;
}

Result<std::vector<TopEntityRatioView>> ReadModel::list_top_entity_ratios(std::string_view entity_type,
                                                                          std::size_t limit) const {
  // Another type is answered with an empty list, not an error, and without touching the database.
  if (entity_type != "app" && entity_type != "host") return std::vector<TopEntityRatioView>();
  TAVISCOR_ASSIGN_OR_RETURN(const PairTotalsSnapshot pairs, read_pair_totals(store_));
  return top_entities(pairs, entity_type, limit);
}

Result<DashboardPageView> ReadModel::get_dashboard_page_view() const {
  // Read once and shared by the figures below, so that a page built around midnight does not mix
  // two days.
  const std::int64_t midnight = today_start_ms();
  std::int64_t audits_today = 0;
  std::int64_t blocked_today = 0;
  double average = 0.0;
  std::int64_t last_seven_days = 0;
  // A group of its own that counts as one part of the page: its reads run together, and a failure
  // among them is reported at the group's place in the order below.
  const auto kpi_figures = [&]() -> Result<void> {
    return together({
        read_into(audits_today, [&] { return count_audits_since(midnight); }),
        read_into(blocked_today, [&] { return count_blocked_total_since(midnight); }),
        read_into(average, [&] { return average_live_latency_since(midnight); }),
        read_into(last_seven_days, [&] { return count_audits_since(midnight - kSixDaysMs); }),
    });
  };
  // The parts of the page do not depend on each other: all are read at
  // once, and the first failure in this order wins.
  DashboardPageView view;
  // The parts write their results straight into these locals through references. Since they may
  // run at the same time, each part needs a target of its own.
  std::vector<LiveJoinedRow> rows;
  // Filled by one of the parts. Dereferencing it further down is valid because a failure of that
  // part returns from this method first.
  std::optional<PairTotalsSnapshot> pairs;
  TAVISCOR_RETURN_IF_ERROR(together({
      read_into(rows, [&] { return query_active_rows(); }),
      kpi_figures,
      read_into(view.history, [&] { return build_history_bars(7); }),
      [&]() -> Result<void> {
        // Both top lists from one read of the pair totals.
        TAVISCOR_ASSIGN_OR_RETURN(pairs, read_pair_totals(store_));
        return {};
      },
      read_into(view.recent_audits, [&] { return list_recent_audits(5); }),
  }));
  const bool slow = average > kHighLatencyMs;
  view.kpis = {
      card("blocked_today", "Blocked Total", std::to_string(blocked_today), "Blocked total today", "blocked",
           std::nullopt, "ban"),
      card("audits_today", "Audits Today", std::to_string(audits_today), "Captured decisions", "monitoring",
           std::nullopt, "activity"),
      card("avg_latency", "Avg. Latency", latency_text(average), "AI Detection average",
           slow ? "flagged" : "safe", slow ? "High Latency" : "Safe", "gauge"),
      card("historical", "Historical", std::to_string(last_seven_days), "Audits in last 7 days", "monitoring",
           std::nullopt, "chart"),
  };
  view.live_preview.apps.active_items = summarize_active_apps(rows, now_ms());
  // Both top lists are sums over the same snapshot, so the app side and the host side agree with
  // each other even while audits are being written.
  view.live_preview.apps.top_entities = top_entities(*pairs, "app", kTopEntities);
  view.live_preview.hosts.active_items = summarize_active_hosts(rows, now_ms());
  view.live_preview.hosts.top_entities = top_entities(*pairs, "host", kTopEntities);
  return view;
}

// --- audits page ---------------------------------------------------------------

namespace {

// Takes the first row of a count query, and 0 when there is none. The clamp has to come before the
// cast: -1 as an unsigned number would turn into a huge item count and produce countless pages.
std::uint64_t non_negative(const std::vector<std::int64_t>& counts) {
  return counts.empty() ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(counts.front(), 0));
}

}  // namespace

// Returns two counts from one snapshot: audits whose app and host are both registry items of their
// kinds, and audits of any sort. The counting below uses the pair to decide whether totals that
// ignore this condition can stand in for the list.
Result<ReadModel::ListedAudits> ReadModel::listed_audit_totals() const {
  ListedAudits out;
  TAVISCOR_ASSIGN_OR_RETURN(const PairTotalsSnapshot pairs, read_pair_totals(store_));
  out.listed = listed_total(pairs);
  out.all = pairs.all_audits;
  return out;
}

// Counts by reading the audits themselves, for filters that no kept total answers. It first
// estimates which side is smaller, the time range or the audits of the app and host asked for, and
// picks the query accordingly.
Result<std::uint64_t> ReadModel::count_audit_rows_by_walk(const inputs::AuditPageFilters& filters) const {
  // A time range holding fewer audits than the keys' side is walked in start
  // order; otherwise the planner starts from the most selective filter.
  bool by_time = false;
  if (filters.from_timestamp_ms || filters.to_timestamp_ms) {
    TAVISCOR_ASSIGN_OR_RETURN(
        const AuditTotals in_range,
        audit_totals_between(filters.from_timestamp_ms.value_or(std::numeric_limits<std::int64_t>::min()),
                             filters.to_timestamp_ms.value_or(kNoUpperBound)));
    // The size to compare the range with: the audits matching the app and host filters, or all
    // audits when neither is given.
    std::int64_t other_side = 0;
    if (audit_filter_text(filters.app_name) || audit_filter_text(filters.host)) {
      // Only the two names are copied. The type, the decision and the time bounds are left out, as
      // this estimate comes from the totals query that count_audit_rows uses for app and host
      // filters alone.
      inputs::AuditPageFilters keys_only;
      keys_only.app_name = filters.app_name;
      keys_only.host = filters.host;
      QueryBuilder keyed{std::string(kAuditTotalsCountSelect), {}};
      push_audit_filters(keyed, keys_only);
      TAVISCOR_ASSIGN_OR_RETURN(auto matched, run_query<std::int64_t>(store_, keyed, read_count));
      other_side = static_cast<std::int64_t>(non_negative(matched));
    } else {
      TAVISCOR_ASSIGN_OR_RETURN(const ListedAudits totals, listed_audit_totals());
      // No name narrows the search here, so the range is compared with the whole table and
      // normally wins.
      other_side = totals.all;
    }
    // With 200 audits in the range and 5000 for the host, the time order is taken; with 5000 in
    // the range and 200 for the host, it is not. A tie goes to time.
    by_time = in_range.total <= other_side;
  }
  QueryBuilder query{std::string(by_time ? kAuditCountByTimeSelect : kAuditCountSelect), {}};
  // The same filters are added to either query: the estimate chooses the way to the rows, not
  // which rows count. A stale estimate therefore costs time but does not change the count.
  push_audit_filters(query, filters);
  TAVISCOR_ASSIGN_OR_RETURN(auto counts, run_query<std::int64_t>(store_, query, read_count));
  return non_negative(counts);
}

// The cases go from the cheapest exact source to the most costly one. Each total may be used only
// if it knows all the filters given and counts the same audits as the list; anything else ends in
// count_audit_rows_by_walk.
Result<std::uint64_t> ReadModel::count_audit_rows(const inputs::AuditPageFilters& filters) const {
  // The counts come from the totals the schema keeps wherever they answer
  // the filters exactly; only the rest walks the audits.
  const bool keyed = audit_filter_text(filters.app_name) || audit_filter_text(filters.host);
  // Blank texts count as absent, by the same rule that push_audit_filters applies. If the two
  // differed, a case could be chosen for a filter that the query then does not contain.
  const auto type = audit_filter_text(filters.audit_type);
  const auto decision = audit_filter_text(filters.decision);
  if (!filters.from_timestamp_ms && !filters.to_timestamp_ms) {
    // No filter at all: the sum over the listed pairs is the answer.
    if (!type && !decision && !keyed) {
      TAVISCOR_ASSIGN_OR_RETURN(const PairTotalsSnapshot pairs, read_pair_totals(store_));
      return static_cast<std::uint64_t>(std::max<std::int64_t>(listed_total(pairs), 0));
    }
    // Only an app, a host or both are given, so totals without type and decision are enough.
    if (!type && !decision) {
      QueryBuilder query{std::string(kAuditTotalsCountSelect), {}};
      push_audit_filters(query, filters);
      TAVISCOR_ASSIGN_OR_RETURN(auto counts, run_query<std::int64_t>(store_, query, read_count));
      return non_negative(counts);
    }
    // An app or host together with a type or a decision. This source has its own column names,
    // hence the separate column set passed to the filters.
    if (keyed) {
      QueryBuilder query{std::string(kAuditFacetCountSelect), {}};
      push_audit_filters(query, filters, kFacetColumns);
      TAVISCOR_ASSIGN_OR_RETURN(auto counts, run_query<std::int64_t>(store_, query, read_count));
      return non_negative(counts);
    }
    // The per type and decision totals count every audit, listed or not.
    TAVISCOR_ASSIGN_OR_RETURN(const ListedAudits totals, listed_audit_totals());
    // What remains is a type or a decision without app or host. If one audit has an unlisted app,
    // the kept totals would count it while the list leaves it out, and the last page could come up
    // empty; the walk is used then.
    if (totals.every_audit_listed()) {
      QueryBuilder query{std::string(kAuditKindCountSelect), {}};
      push_audit_filters(query, filters, kKindColumns);
      TAVISCOR_ASSIGN_OR_RETURN(auto counts, run_query<std::int64_t>(store_, query, read_count));
      return non_negative(counts);
    }
    return count_audit_rows_by_walk(filters);
  }
  // A time range alone, or with the decision "block": the time totals.
  if (!keyed && !type && (!decision || *decision == "block")) {
    // The time totals carry no app or host either, so the same condition guards them.
    TAVISCOR_ASSIGN_OR_RETURN(const ListedAudits totals, listed_audit_totals());
    if (totals.every_audit_listed()) {
      TAVISCOR_ASSIGN_OR_RETURN(
          const AuditTotals in_range,
          audit_totals_between(filters.from_timestamp_ms.value_or(std::numeric_limits<std::int64_t>::min()),
                               filters.to_timestamp_ms.value_or(kNoUpperBound)));
      // The range totals hold two figures, all audits and the blocked ones. That is why "block"
      // can be answered here, while a decision such as "allow" goes to the walk.
      return static_cast<std::uint64_t>(
          std::max<std::int64_t>(decision ? in_range.blocked : in_range.total, 0));
    }
  }
  // Reached with a time range combined with an app, a host, a type or a decision other than
  // "block", and with a range alone while unlisted audits exist.
  return count_audit_rows_by_walk(filters);
}

Result<std::vector<KpiCardView>> ReadModel::build_audit_kpis(std::int64_t since_ms) const {
  std::int64_t audits_today = 0;
  std::int64_t blocked_today = 0;
  std::int64_t feedback_today = 0;
  // The three counts are separate reads, so audits written meanwhile may show in one card and not
  // yet in another.
  TAVISCOR_RETURN_IF_ERROR(together({
      read_into(audits_today, [&] { return count_audits_since(since_ms); }),
      read_into(blocked_today, [&] { return count_blocked_total_since(since_ms); }),
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(
            auto count,
            query_one_pooled<std::int64_t>(
                store_, "SELECT COUNT(*) AS n FROM feedback WHERE created_at >= ?1", read_count, since_ms));
        feedback_today = count.value_or(0);
        return {};
      },
  }));
  // A plain sum of the two figures, not matched by audit: 3 blocked audits and 2 feedback entries
  // give 5.
  const std::int64_t high_risk = blocked_today + feedback_today;
  return std::vector<KpiCardView>{
      card("audits_today", "Audits Today", std::to_string(audits_today), "All audits today", "monitoring",
           std::nullopt, "activity"),
      card("blocked_today", "Blocked Total", std::to_string(blocked_today), "Blocked total today", "blocked",
           std::nullopt, "ban"),
      card("user_overrides", "User Overrides", std::to_string(feedback_today), "Feedback overrides today",
           "monitoring", std::nullopt, "user"),
      card("high_risk", "High Risk", std::to_string(high_risk), "High risk or user-blocked today",
           high_risk <= 0 ? "safe" : "flagged", high_risk <= 0 ? "Safe" : "Risky", "triangle"),
  };
}

Result<AuditFilterOptionsView> ReadModel::query_audit_filter_options() const {
  AuditFilterOptionsView options;
  // The texts do not depend on the call, so they are built once, on first use; C++ makes this
  // initialization of local statics thread-safe.
  static const std::string kTypes = distinct_by_seek("audits", "audit_type");
  static const std::string kDecisions = distinct_by_seek("audit_results", "action");
  // Types and decisions are the values found in the tables, in ascending order because each seek
  // moves upward. The four lists go into different fields and can be read side by side.
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(options.apps,
                                  read_texts<std::string>(store_, kFilterAppsQuery, "app_name"));
        return {};
      },
      read_into(options.hosts, [&] { return read_texts<std::string>(store_, kFilterHostsQuery, "host"); }),
      read_into(options.types, [&] { return read_texts<std::string>(store_, kTypes, "value"); }),
      read_into(options.decisions, [&] { return read_texts<std::string>(store_, kDecisions, "value"); }),
  }));
  return options;
}

// Builds the panel for one audit: the audit with its trail first, then the names of app and host,
// then the other audits of the same trail. An unknown id gives an empty optional, which callers
// can tell from a failed read.
Result<std::optional<AuditDetailPanelView>> ReadModel::get_audit_detail_panel_view(
    std::string_view audit_id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto detail, AuditRepo(store_).get_audit_detail(audit_id));
  if (!detail) return std::optional<AuditDetailPanelView>();
  // These names stay when the registry has no item for the id, so a missing registry row does not
  // cost the user the panel.
  std::string app_name = "Unknown";
  std::string host = "Unknown";
  const RegistryRepo registry(store_);
  // The lookups share `registry` and `detail` but only read from them, apart from each filling its
  // own string.
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(auto item, registry.get_by_id(detail->trail.app_id));
        if (item) app_name = std::move(item->key);
        return {};
      },
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(auto item, registry.get_by_id(detail->trail.host_id));
        if (item) host = std::move(item->key);
        return {};
      },
  }));
  AuditDetailPanelView panel;
  // Read before the trail is filled in, because the trail's threat level and its audit count are
  // derived from this list. The id as second sort key fixes the order of audits that started in
  // the same millisecond.
  TAVISCOR_ASSIGN_OR_RETURN(
      panel.trail_audits,
      query_pooled<AuditTrailTimelineItemView>(
          store_,
          "SELECT a.id AS audit_id, a.audit_type AS audit_type, COALESCE(r.action, 'allow') AS decision, "
          "COALESCE(r.threat_level, 'low') AS risk_level, a.start_ts AS started_at_ms, "
          "m.total_latency_ms AS total_latency_ms "
          "FROM audits a LEFT JOIN audit_results r ON r.id = a.result_id LEFT JOIN metrics m ON m.audit_id = "
          "a.id "
          "WHERE a.trail_id = ?1 ORDER BY a.start_ts ASC, a.id ASC",
          read_row<AuditTrailTimelineItemView>, detail->trail.id));
  const AuditTrailRow& trail = detail->trail;
  // The two names are copied here, not moved, because the audit part below still needs them.
  panel.trail = AuditDetailTrailView{.trail_id = trail.id,
                                     .chat_id = trail.chat_id,
                                     .app_name = app_name,
                                     .host = host,
                                     .created_at_ms = trail.created_at,
                                     .ended_at_ms = trail.ended_at,
                                     .final_decision = trail.final_decision,
                                     .threat_level = summarize_trail_threat_level(panel.trail_audits),
                                     .risk_score = trail.risk_score,
                                     .audit_count = static_cast<std::int64_t>(panel.trail_audits.size())};
  const AuditRow& audit = detail->audit;
  // An audit without a result shows as "allow" and "low", the same defaults as in the timeline
  // query above, so that the panel and the timeline agree about it. This is the last use of the
  // names, which are therefore moved.
  panel.audit = AuditDetailAuditView{.audit_id = audit.id,
                                     .audit_type = audit.audit_type,
                                     .decision = detail->result ? detail->result->action : "allow",
                                     .risk_level = detail->result ? detail->result->threat_level : "low",
                                     .started_at_ms = audit.start_ts,
                                     .ended_at_ms = audit.end_ts,
                                     .app_name = std::move(app_name),
                                     .host = std::move(host),
                                     .original_content = std::nullopt,
                                     .normalized_content = std::nullopt,
                                     .result_meta_json = std::nullopt,
                                     .metrics = std::nullopt};
  // Content, result, metrics and feedback may each be missing; their fields then stay unset so
  // that the page can tell "not recorded" from an empty value.
  if (detail->content) {
    panel.audit.original_content = detail->content->input_text;
    panel.audit.normalized_content = detail->content->output_text;
  }
  if (detail->result) panel.audit.result_meta_json = detail->result->meta_json;
  if (detail->metrics) {
    panel.audit.metrics =
        AuditDetailMetricsView{detail->metrics->detection_latency_ms, detail->metrics->model_latency_ms,
                               detail->metrics->total_latency_ms};
  }
  if (detail->feedback) {
    panel.feedback = AuditDetailFeedbackView{detail->feedback->id, detail->feedback->user_action,
                                             detail->feedback->correct_label, detail->feedback->created_at};
  }
  return std::optional<AuditDetailPanelView>(std::move(panel));
}

// The page has three independent parts, and then the panel of the selected audit, which can only
// be read once the items are known.
Result<AuditsPageView> ReadModel::get_audits_page_view(
    const inputs::AuditPageFilters& filters, const std::optional<std::string>& selected_audit_id,
    const std::optional<inputs::ListPaginationInput>& pagination) const {
  // Without pagination the size is 20. A size given by the caller is forced into 1 to 100.
  const std::uint64_t page_size = clamp_page_size(pagination ? pagination->page_size : kDefaultPageSize);
  std::uint64_t total = 0;
  std::uint64_t page = 0;
  std::vector<AuditJoinedRow> rows;
  AuditsPageView view;
  // The count and then its page, beside the KPI cards and the filter
  // options, which depend on neither; the first failure in this order wins.
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(total, count_audit_rows(filters));
        // Count, page and rows must run in this order within one task: the page is clamped by the
        // total and the offset by the page. With 45 matches and size 20, a request for page 7
        // becomes page 2 and reads from offset 40.
        page = clamp_page(pagination ? pagination->page : 0, page_size, total);
        TAVISCOR_ASSIGN_OR_RETURN(rows, query_audit_rows(filters, page_size, page * page_size));
        return {};
      },
      read_into(view.kpis, [&] { return build_audit_kpis(today_start_ms()); }),
      read_into(view.filters, [&] { return query_audit_filter_options(); }),
  }));
  view.items.reserve(rows.size());
  for (AuditJoinedRow& row : rows) {
    AuditListItemView item;
    // Built before the moves below, since it reads the type, the app name and the host that they
    // take out of the row.
    item.title = build_audit_title(row.audit_type, row.input_text, row.output_text, row.app_name, row.host);
    item.audit_id = std::move(row.audit_id);
    item.trail_id = std::move(row.trail_id);
    item.chat_id = std::move(row.chat_id);
    item.audit_type = std::move(row.audit_type);
    item.app_name = std::move(row.app_name);
    item.host = std::move(row.host);
    // A missing decision or risk level gets the defaults that the detail panel uses as well.
    item.decision = row.decision.value_or("allow");
    item.risk_level = row.risk_level.value_or("low");
    item.timestamp_ms = row.start_ts;
    view.items.push_back(std::move(item));
  }
  std::optional<std::string> selected = selected_audit_id;
  // A selection made by the caller is kept even when that audit is not on this page or does not
  // match the filters. Otherwise the first item is selected, and with no items there is no panel.
  if (!selected && !view.items.empty()) selected = view.items.front().audit_id;
  view.pagination = make_pagination(page, page_size, total);
  if (selected) {
    auto panel = get_audit_detail_panel_view(*selected);
    // An audit whose trail row is gone (a file written without foreign-key
    // enforcement) has no panel. The page asks for its selection on every
    // poll, so failing would break the page for good: it shows none.
    if (!panel && panel.error().detail == kMissingTrailDetail) panel = std::optional<AuditDetailPanelView>();
    // Only the one error text above is tolerated; any other failure still fails the page.
    if (!panel) return std::unexpected(std::move(panel).error());
    view.selected_audit = std::move(*panel);
  }
  return view;
}

// --- live monitoring page ----------------------------------------------------------

Result<std::vector<KpiCardView>> ReadModel::build_live_monitoring_kpis(
    const std::vector<LiveJoinedRow>& rows) const {
  // Of the rows, only their number is used.
  return build_live_monitoring_kpis_for(rows.size());
}

Result<std::vector<KpiCardView>> ReadModel::build_live_monitoring_kpis_for(std::size_t monitors) const {
  TAVISCOR_ASSIGN_OR_RETURN(const LiveKpiCounts counts, count_live_kpis());
  return live_monitoring_kpi_cards(monitors, counts);
}

// Runs three counts from local midnight on. The analyzed flows take two sources, because the per
// minute table cannot answer for a minute that has only partly passed the start.
Result<ReadModel::LiveKpiCounts> ReadModel::count_live_kpis() const {
  const std::int64_t since = today_start_ms();
  std::int64_t signals_today = 0;
  std::int64_t analyzed_today = 0;
  std::int64_t blocked_today = 0;
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(
            auto count,
            query_one_pooled<std::int64_t>(store_, "SELECT COUNT(*) AS n FROM signals WHERE created_at >= ?1",
                                           read_count, since));
        signals_today = count.value_or(0);
        return {};
      },
      [&]() -> Result<void> {
        // The flows with an extraction event per minute (kept by the
        // schema), for the whole minutes from `since` on, and the events
        // themselves for a partial minute before them; distinct here rather
        // than in SQL: a hash set of the ids costs a fraction of SQLite's
        // temporary b-tree.
        constexpr std::int64_t kMinuteMs = 60'000;
        // The start is rounded up to a whole minute: 90,000 ms gives 1 + 1 = 2, while 120,000 ms
        // gives exactly 2. A negative start needs no correction, as division toward zero already
        // rounds it up.
        std::int64_t first = since / kMinuteMs + (since % kMinuteMs > 0 ? 1 : 0);
        // The events cover the gap before that minute, 90,000 to 119,999 in the example. For a
        // start on a whole minute this value is start - 1, so the event branch matches nothing.
        const std::int64_t partial_last = first * kMinuteMs - 1;
        TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
        // The statement is cached by its connection, which therefore has to be held until the last
        // row has been read. UNION ALL may return a flow many times; the set below removes the
        // repeats.
        TAVISCOR_ASSIGN_OR_RETURN(
            auto statement,
            connection->cached("SELECT live_id FROM live_extraction_minutes WHERE minute >= ?2 "
                               "UNION ALL SELECT live_id FROM live_events WHERE timestamp >= ?1 "
                               "AND timestamp <= ?3 AND signal_type IN ('full_extraction_signal', "
                               "'mcp_extraction_signal')"));
        TAVISCOR_RETURN_IF_ERROR(statement->bind(1, since));
        TAVISCOR_RETURN_IF_ERROR(statement->bind(2, first));
        TAVISCOR_RETURN_IF_ERROR(statement->bind(3, partial_last));
        TextSet live_ids;
        for (;;) {
          TAVISCOR_ASSIGN_OR_RETURN(const bool more, statement->step());
          if (!more) break;
          // The text belongs to the current row and is valid only until the next step, so the set
          // must store a copy. Looking it up first avoids making that copy for an id already
          // present.
          TAVISCOR_ASSIGN_OR_RETURN(const std::string_view live_id, statement->row().text_view("live_id"));
          if (!live_ids.contains(live_id)) live_ids.emplace(live_id);
        }
        analyzed_today = static_cast<std::int64_t>(live_ids.size());
        return {};
      },
      read_into(blocked_today, [&] { return count_blocked_total_since(since); }),
  }));
  return LiveKpiCounts{signals_today, analyzed_today, blocked_today};
}

std::vector<KpiCardView> ReadModel::live_monitoring_kpi_cards(std::size_t monitors,
                                                              const LiveKpiCounts& counts) {
  // The names bind by position and must follow the field order of LiveKpiCounts, the order in
  // which count_live_kpis fills it. All are integers, so a mix-up would not be caught by the
  // compiler.
  const auto [signals_today, analyzed_today, blocked_today] = counts;
  return std::vector<KpiCardView>{
      card("total_monitors", "Total Monitors", std::to_string(monitors), "Current live entries", "monitoring",
           std::nullopt, "radio"),
      card("signals_today", "Signals Today", std::to_string(signals_today), "Structured detections",
           "monitoring", std::nullopt, "pulse"),
      card("analyzed_today", "Analyzed Today", std::to_string(analyzed_today),
           "Full extraction reached today", "monitoring", std::nullopt, "alert"),
      card("blocked_today", "Blocked Total", std::to_string(blocked_today), "Blocked total today",
           blocked_today < 1 ? "safe" : "blocked", std::nullopt, "ban"),
  };
}

// Reads one flow with its events and signals, newest first. A flow that does not exist gives an
// empty optional before the other two queries are run.
Result<std::optional<LiveMonitorDetailView>> ReadModel::get_live_monitor_detail_view(
    std::string_view live_id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto row, query_live_joined_row(live_id));
  if (!row) return std::optional<LiveMonitorDetailView>();
  static const std::string kEvents = "SELECT " + select_list<LiveEventRow>() +
                                     " FROM live_events WHERE live_id = ?1 ORDER BY timestamp DESC";
  static const std::string kSignals =
      "SELECT " + select_list<SignalRow>() + " FROM signals WHERE live_id = ?1 ORDER BY created_at DESC";
  TAVISCOR_ASSIGN_OR_RETURN(auto events,
                            query_pooled<LiveEventRow>(store_, kEvents, read_row<LiveEventRow>, live_id));
  TAVISCOR_ASSIGN_OR_RETURN(auto signals,
                            query_pooled<SignalRow>(store_, kSignals, read_row<SignalRow>, live_id));
  LiveMonitorDetailView detail;
  // Must come before the moves: the status is worked out from the row's current signal, which is
  // moved out a few lines below.
  detail.status = std::string(summarize_monitor_status(*row, now_ms()));
  detail.live_id = std::move(row->live_id);
  detail.trail_id = std::move(row->trail_id);
  detail.chat_id = std::move(row->chat_id);
  detail.app_name = std::move(row->app_name);
  detail.host = std::move(row->host);
  detail.phase = std::move(row->phase);
  detail.current_signal = std::move(row->current_signal);
  detail.risk_score = row->risk_score;
  detail.updated_at_ms = row->updated_at;
  detail.current_app_decision = std::move(row->app_policy);
  detail.current_host_decision = std::move(row->host_policy);
  for (LiveEventRow& event : events) {
    // The description is made first, because the item built next takes over the three texts it
    // reads.
    LiveEventText text = describe_live_event(event.event_type, event.signal_type, event.data_json);
    detail.events.push_back(LiveEventItemView{
        std::move(event.id), std::move(event.event_type), std::move(event.signal_type), std::move(text.title),
        std::move(text.description), event.timestamp, event.latency_ms, std::move(event.data_json)});
  }
  for (SignalRow& signal : signals) {
    detail.signals.push_back(SignalItemView{std::move(signal.id), std::move(signal.detector),
                                            std::move(signal.gate), signal.score, signal.triggered != 0,
                                            signal.created_at, std::move(signal.meta_json)});
  }
  return std::optional<LiveMonitorDetailView>(std::move(detail));
}

// Chooses the page in two steps. The callback sees a light listing of the flows, works out
// statuses, options, filtering and paging, and returns the positions to show; the query then reads
// just those flows in full.
Result<LiveMonitoringPageView> ReadModel::get_live_monitoring_page_view(
    const std::optional<std::string>& selected_live_id, const std::optional<std::string>& preview_type,
    const std::optional<std::string>& preview_id, const inputs::LiveMonitoringPageFilters& filters,
    std::uint64_t page, std::uint64_t page_size) const {
  // The list shows no policy effects (the detail reads its own), and only
  // the statuses need trail ends. The options, the filter and the paging
  // work on the listing; only the flows of the page are read whole.
  page_size = clamp_page_size(page_size);
  // Ordered sets, so that the options come out sorted and without duplicates.
  std::set<std::string> signal_options;
  std::set<std::string_view> status_options;  // literals of the status rule
  // One status per flow of the listing, filtered out or not, so that it can be found by listing
  // position later.
  std::vector<std::string_view> statuses;
  std::uint64_t n = 0;
  std::optional<std::size_t> target_index;
  std::size_t monitors = 0;
  std::vector<std::size_t> shown;  // indices into the listing
  // Captures by reference and leaves its results in the variables above, so these must outlive the
  // query call that runs it. They hold meaningful values only after it has run.
  const auto choose = [&](const LiveListing& listing) {
    // One clock reading for the whole listing, so that two flows with equal data cannot get
    // different statuses.
    const std::int64_t now = now_ms();
    // Taken before filtering: the "Total Monitors" card shows the flows of the listing, while the
    // pagination counts the filtered ones.
    monitors = listing.flows.size();
    signal_options.insert(listing.signals.begin(), listing.signals.end());
    std::vector<std::size_t> filtered;
    filtered.reserve(listing.flows.size());
    statuses.resize(listing.flows.size());
    for (std::size_t i = 0; i < listing.flows.size(); ++i) {
      const LiveListing::Flow& flow = listing.flows[i];
      const std::string& signal = listing.signals[flow.signal];
      const std::string_view status =
          summarize_entity_status(signal, flow.updated_at, flow.latest_audit_end_ms, now);
      statuses[i] = status;
      // Recorded before the filters skip a flow, so choosing one status or signal does not remove
      // the others from the options.
      status_options.insert(status);
      if (filters.signal && signal != *filters.signal) continue;
      if (filters.status && status != *filters.status) continue;
      filtered.push_back(i);
    }
    // A live id asked for wins over a preview, even when it names no flow.
    const std::optional<std::size_t> target = selected_live_id ? listing.target : listing.preview;
    n = filtered.size();
    if (target) {
      // The target's position has to be found among the filtered flows, as pages are cut from
      // these. A target hidden by the filters is not found, and the page asked for is shown
      // instead.
      const auto at = std::find(filtered.begin(), filtered.end(), *target);
      if (at != filtered.end()) target_index = static_cast<std::size_t>(at - filtered.begin());
    }
    // The target decides the page, over the page number passed in: at filtered position 45 with
    // size 20 it is on page 2, which holds positions 40 to 59.
    page = target_index ? *target_index / page_size : clamp_page(page, page_size, n);
    const std::uint64_t start = page * page_size;
    // The end is limited to the number of filtered flows, since the last page may be partly
    // filled: with 45 flows page 2 shows 40 to 44.
    for (std::uint64_t i = start; i < std::min(start + page_size, n); ++i) shown.push_back(filtered[i]);
    return shown;
  };
  // The KPI counts do not depend on the listing: both are read at once.
  std::vector<LiveJoinedRow> rows;
  LiveKpiCounts counts;
  // The callback runs inside the first task and touches nothing the second one uses. A failure of
  // the listing is reported before one of the counts.
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(rows,
                                  query_live_listing(now_ms() - kLiveWindowMs, status_horizon_ms(),
                                                     {selected_live_id, preview_type, preview_id}, choose));
        return {};
      },
      read_into(counts, [&] { return count_live_kpis(); }),
  }));
  LiveMonitoringPageView view;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    LiveJoinedRow& row = rows[i];
    // Row i belongs to shown[i]; this pairing gives each row the status used for filtering. It
    // needs the query to return the rows in the order of the positions handed to it, one for each.
    view.monitors.push_back(LiveMonitorListItemView{
        std::move(row.live_id), std::move(row.trail_id), std::move(row.chat_id), std::move(row.app_name),
        std::move(row.host), std::string(statuses[shown[i]]), std::move(row.phase),
        std::move(row.current_signal), row.risk_score, row.updated_at});
  }
  std::optional<std::string> selected;
  if (target_index) {
    // The target's page is the one shown.
    selected = view.monitors[*target_index % page_size].live_id;
  } else if (!view.monitors.empty()) {
    // Without a visible target the first flow of the page is selected. An empty page selects
    // nothing.
    selected = view.monitors.front().live_id;
  }
  view.filters.signals.assign(signal_options.begin(), signal_options.end());
  view.filters.statuses.assign(status_options.begin(), status_options.end());
  view.kpis = live_monitoring_kpi_cards(monitors, counts);
  view.pagination = make_pagination(page, page_size, n);
  if (selected) {
    // The detail is a later read with its own clock, so its status may already differ from the one
    // in the list, and it is empty if the flow has been removed since.
    TAVISCOR_ASSIGN_OR_RETURN(view.selected_monitor, get_live_monitor_detail_view(*selected));
  }
  return view;
}

// --- tray, settings, policies ----------------------------------------------------

Result<TrayWindowView> ReadModel::get_tray_window_view(const ProxyRuntime& proxy) const {
  // Runs before the reads so that they do not see expired flows. A failure here fails the whole
  // view.
  TAVISCOR_RETURN_IF_ERROR(prune_live_data());
  // The reads do not depend on each other; the protection status is read
  // from the one blocked count the view shows.
  const std::int64_t since = today_start_ms();
  std::vector<LiveJoinedRow> rows;
  // Stays empty when the setting has not been stored; protection_status_of is given that state as
  // it is.
  std::optional<SettingRow> detection_mode;
  std::int64_t blocked = 0;
  double average = 0.0;
  TrayWindowView view;
  TAVISCOR_RETURN_IF_ERROR(together({
      read_into(rows, [&] { return query_active_rows(); }),
      read_into(detection_mode, [&] { return SettingsRepo(store_).get("detection_mode"); }),
      read_into(blocked, [&] { return count_blocked_total_since(since); }),
      read_into(average, [&] { return average_live_latency_since(since); }),
      read_into(view.last_activities, [&] { return list_recent_audits(3); }),
  }));
  ProtectionStatusView status = protection_status_of(detection_mode, blocked);
  const bool slow = average > kHighLatencyMs;
  // A first version, from the stored mode and the blocked count alone; whether the proxy runs is
  // considered further down.
  const CurrentStatusValue current = current_status_value(status);
  view.kpis = {
      card("avg_latency", "Avg. Latency", latency_text(average), "AI traffic detection",
           slow ? "flagged" : "safe", slow ? "High Latency" : "Safe", "gauge"),
      card("current_status", "Current Status", current.value, "Protecting state", current.status,
           current.status_label, "shield"),
      card("blocked_today", "Blocked Total", std::to_string(blocked), "Blocked total today",
           blocked > 0 ? "blocked" : "safe", std::nullopt, "ban"),
  };
  // The apps and the hosts are judged at the same instant, so a flow about to turn idle is not
  // listed on one side and missing on the other.
  const std::int64_t now = now_ms();
  view.active_apps = summarize_active_apps(rows, now);
  view.active_hosts = summarize_active_hosts(rows, now);
  // Changes `status` in place after the cards were built from it, which is why the card has to be
  // worked out again below.
  apply_runtime_protection_status(proxy.proxy_running(), status);
  // The current status card follows the corrected state.
  for (KpiCardView& kpi : view.kpis) {
    // The card is found by its key, not its position, so reordering the cards does no harm, but
    // the key must stay equal to the one used above.
    if (kpi.key != "current_status") continue;
    const CurrentStatusValue corrected = current_status_value(status);
    kpi.value = corrected.value;
    kpi.status = corrected.status;
    kpi.status_label = corrected.status_label;
    break;
  }
  // The last use of `status`, after the corrected card has been derived from it.
  view.protection_status = std::move(status);
  return view;
}

// Reads the parts one after another and returns the first failure.
Result<SettingsPageView> ReadModel::get_settings_page_view(const ProxyRuntime& proxy) const {
  SettingsPageView view;
  TAVISCOR_ASSIGN_OR_RETURN(auto settings, SettingsRepo(store_).list());
  for (SettingRow& setting : settings) {
    view.settings.push_back(
        SettingItemView{std::move(setting.key), std::move(setting.value), std::move(setting.updated_at)});
  }
  TAVISCOR_ASSIGN_OR_RETURN(view.policy_decisions,
                            query_pooled<PolicyDecisionSummaryView>(store_, kSettingsDecisionsQuery,
                                                                    read_row<PolicyDecisionSummaryView>));
  TAVISCOR_ASSIGN_OR_RETURN(view.protection_status, query_protection_status());
  // The same correction as in the tray window, so both views report the same protection state for
  // the same proxy state.
  apply_runtime_protection_status(proxy.proxy_running(), view.protection_status);
  return view;
}

// Combines policy sets, rules, defaults and those registry items that no rule names yet.
Result<PoliciesPageView> ReadModel::get_policies_page_view() const {
  PoliciesPageView view;
  static const std::string kRules =
      "SELECT " + select_list<PolicyRuleRow>() + " FROM policy_rules ORDER BY updated_at DESC, id ASC";
  static const std::string kSets =
      "SELECT " + select_list<PolicySetRow>() + " FROM policy_sets ORDER BY priority DESC, name ASC";
  static const std::string kRegistries =
      "SELECT " + select_list<RegistryRow>() + " FROM registries ORDER BY kind ASC, key ASC";
  TAVISCOR_ASSIGN_OR_RETURN(auto all_rules,
                            query_pooled<PolicyRuleRow>(store_, kRules, read_row<PolicyRuleRow>));
  std::unordered_map<std::string, std::int64_t> rule_counts;
  // A set id seen for the first time starts at 0. The counts come from the rule rows themselves,
  // not from the summaries read further down.
  for (const PolicyRuleRow& rule : all_rules) ++rule_counts[rule.policy_set_id];
  TAVISCOR_ASSIGN_OR_RETURN(auto sets, query_pooled<PolicySetRow>(store_, kSets, read_row<PolicySetRow>));
  for (PolicySetRow& set : sets) {
    // A set without rules has no entry in the map and is shown with 0.
    const auto count = rule_counts.find(set.id);
    view.policy_sets.push_back(PolicySetSummaryView{set.id, std::move(set.name), set.enabled != 0,
                                                    count == rule_counts.end() ? 0 : count->second});
  }
  TAVISCOR_ASSIGN_OR_RETURN(view.rules, query_pooled<PolicyRuleSummaryView>(store_, kPolicyRuleSummaryQuery,
                                                                            read_row<PolicyRuleSummaryView>));
  // Holds the registry keys named by the rule summaries, so it can be filled only after these have
  // been read.
  std::unordered_set<std::string> covered;
  for (const PolicyRuleSummaryView& rule : view.rules) covered.insert(rule.registry_key);
  TAVISCOR_ASSIGN_OR_RETURN(auto defaults, PolicyRepo(store_).list_defaults());
  for (PolicyDefaultRow& d : defaults) {
    view.policy_defaults.push_back(
        PolicyDefaultView{std::move(d.request_kind), std::move(d.effect), d.updated_at});
  }
  TAVISCOR_ASSIGN_OR_RETURN(auto items,
                            query_pooled<RegistryRow>(store_, kRegistries, read_row<RegistryRow>));
  for (RegistryRow& item : items) {
    // Compared by key alone, without the kind: a rule for a key covers each registry item that has
    // this key. What is left keeps the query's order, by kind and then key.
    if (covered.contains(item.key)) continue;
    view.discovered.push_back(DiscoveredRegistryItemView{
        std::move(item.id), std::move(item.kind), std::move(item.key), std::move(item.display_name),
        std::move(item.description), std::move(item.vendor), std::move(item.category)});
  }
  return view;
}

}  // namespace taviscor::store::views
