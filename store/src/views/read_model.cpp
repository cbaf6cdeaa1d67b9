#include "taviscor/store/views/read_model.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/unicode_text.hpp"

#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/repos/settings.hpp"
#include "views/view_queries.hpp"

namespace taviscor::store {

namespace views {
namespace {

// What the latency average reads: the span of live event times, then the
// latency sum and count of each part of it.
struct LatencySpan {
  std::optional<std::int64_t> first, last;
};
struct LatencySum {
  double sum = 0.0;
  std::int64_t count = 0;
};

}  // namespace
}  // namespace views

template <>
struct RowColumns<views::LatencySpan> {
  static constexpr std::tuple columns{
      Column{"first", &views::LatencySpan::first},
      Column{"last", &views::LatencySpan::last},
  };
};

template <>
struct RowColumns<views::LatencySum> {
  static constexpr std::tuple columns{
      Column{"sum", &views::LatencySum::sum},
      Column{"n", &views::LatencySum::count},
  };
};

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
// From this offset on, an unfiltered page skips the rows before it in the
// start-time index alone (kDeepPageNewest) instead of joining each.
constexpr std::uint64_t kDeepPageOffset = 1000;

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

// The app and host items the live rows are joined with, read once per call
// instead of once per flow. The process id is read as the joined query
// reads it, and only for apps: no row reads a host's.
struct LiveRegistryItem {
  std::string id;
  bool app = false;  // else a host
  std::string key;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> process_id;
  // Whether a recent trail's app id is this item's id: a flow whose app is
  // any other item has no latest trail end, and none is looked up.
  bool trail_end_app = false;
};

constexpr std::string_view kLiveRegistryItems =
    "SELECT id, kind = 'app' AS app, key, display_name, "
    "CASE WHEN kind = 'app' THEN CAST(CASE WHEN json_valid(metadata_json) THEN "
    "json_extract(metadata_json, '$.process_id') END AS INTEGER) END AS process_id "
    "FROM registries WHERE kind IN ('app', 'host')";

// The flows of the live window, newest first, in the joined query's order
// (the same index walk), each with its row id; their latest trail ends
// come from TrailEnds.
constexpr std::string_view kLiveFlowsWalked =
    "SELECT lm.id AS live_id, lm.trail_id AS trail_id, lm.chat_id AS chat_id, lm.app_id AS app_id, "
    "lm.host_id AS host_id, lm.status AS status, lm.phase AS phase, lm.current_signal AS current_signal, "
    "lm.highest_risk_score AS risk_score, lm.updated_at AS updated_at, lm.rowid AS flow_rowid "
    "FROM live_monitoring lm INDEXED BY idx_live_monitoring_updated_at "
    "WHERE lm.updated_at >= ?1 ORDER BY lm.updated_at DESC";
// The same flows read from the window's covering index alone, each with its
// row id: no table lookup per flow. That index orders flows of one update
// time by their columns, the walk above by row id.
constexpr std::string_view kLiveFlowsCovered =
    "SELECT lm.id AS live_id, lm.trail_id AS trail_id, lm.chat_id AS chat_id, lm.app_id AS app_id, "
    "lm.host_id AS host_id, lm.status AS status, lm.phase AS phase, lm.current_signal AS current_signal, "
    "lm.highest_risk_score AS risk_score, lm.updated_at AS updated_at, lm.rowid AS flow_rowid "
    "FROM live_monitoring lm INDEXED BY idx_live_monitoring_window "
    "WHERE lm.updated_at >= ?1 ORDER BY lm.updated_at DESC";
constexpr std::string_view kLiveFlowByRowid =
    "SELECT lm.id AS live_id, lm.trail_id AS trail_id, lm.chat_id AS chat_id, lm.app_id AS app_id, "
    "lm.host_id AS host_id, lm.status AS status, lm.phase AS phase, lm.current_signal AS current_signal, "
    "lm.highest_risk_score AS risk_score, lm.updated_at AS updated_at "
    "FROM live_monitoring lm WHERE lm.rowid = ?1";

constexpr std::string_view kLiveFlowCount =
    "SELECT COUNT(*) AS n FROM live_monitoring INDEXED BY idx_live_monitoring_updated_at "
    "WHERE updated_at >= ?1";

// The columns of the flow queries, in their order.
constexpr int kFlowLiveId = 0;
constexpr int kFlowTrailId = 1;
constexpr int kFlowChatId = 2;
constexpr int kFlowAppId = 3;
constexpr int kFlowHostId = 4;
constexpr int kFlowStatus = 5;
constexpr int kFlowPhase = 6;
constexpr int kFlowSignal = 7;
constexpr int kFlowRiskScore = 8;
constexpr int kFlowUpdatedAt = 9;
constexpr int kFlowRowid = 10;

// The latest end of the trails of each app, host and chat among those that
// ended at or after ?1. A flow's latest trail end is the largest end of its
// group's trails that is at least its update; for a flow updated at or
// after ?1 no other trail counts, and that largest end, when there is one,
// is the group's latest. Trails whose keys are not texts (or, for the chat,
// NULL) equal no flow's, whose keys are read as texts.
constexpr std::string_view kRecentTrailEnds =
    "SELECT app_id, host_id, chat_id, MAX(ended_at) AS ended, typeof(MAX(ended_at)) AS ended_type "
    "FROM audit_trails INDEXED BY idx_audit_trails_ended_at "
    "WHERE ended_at >= ?1 AND typeof(app_id) = 'text' AND typeof(host_id) = 'text' "
    "AND typeof(chat_id) IN ('text', 'null') GROUP BY app_id, host_id, chat_id";

// The key of one app, host and chat: each text behind its length, the chat
// behind a mark of its presence.
void trail_group_key(std::string& key, std::string_view app_id, std::string_view host_id,
                     std::optional<std::string_view> chat_id) {
  key.clear();
  const auto put = [&key](std::string_view text) {
    const auto size = static_cast<std::uint64_t>(text.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(text);
  };
  put(app_id);
  put(host_id);
  key.push_back(chat_id ? '1' : '0');
  if (chat_id) put(*chat_id);
}

// The latest trail ends of the recent trails, by app, host and chat, as the
// joined query's correlated subquery compares them: an integer end counts
// from the flow's update on; a real one that does and any text or blob
// (greater than every number) would be the subquery's answer, which the
// joined row refuses as not an integer.
class TrailEnds {
 public:
  [[nodiscard]] static Result<TrailEnds> read(Connection& connection, std::int64_t from_ms) {
    TrailEnds out;
    TAVISCOR_ASSIGN_OR_RETURN(auto statement, connection.cached(kRecentTrailEnds));
    TAVISCOR_RETURN_IF_ERROR(statement->bind(1, from_ms));
    for (;;) {
      TAVISCOR_ASSIGN_OR_RETURN(const bool more, statement->step());
      if (!more) break;
      const Row row = statement->row();
      TAVISCOR_ASSIGN_OR_RETURN(const std::string_view app_id, row.text_view("app_id"));
      TAVISCOR_ASSIGN_OR_RETURN(const std::string_view host_id, row.text_view("host_id"));
      TAVISCOR_ASSIGN_OR_RETURN(const auto chat_id, row.optional_text_view("chat_id"));
      TAVISCOR_ASSIGN_OR_RETURN(const std::string_view type, row.text_view("ended_type"));
      End end;
      if (type == "integer") {
        end.kind = End::Kind::integer;
        TAVISCOR_ASSIGN_OR_RETURN(end.integer, row.integer("ended"));
      } else if (type == "real") {
        end.kind = End::Kind::real;
        TAVISCOR_ASSIGN_OR_RETURN(const double real, row.real("ended"));
        end.real_floor = std::floor(real);
      } else {
        end.kind = End::Kind::above_numbers;
        end.type = type == "text" ? "TEXT" : "BLOB";
      }
      trail_group_key(out.key_, app_id, host_id, chat_id);
      if (out.ends_.emplace(out.key_, std::move(end)).second) out.app_ids_.emplace_back(app_id);
    }
    return out;
  }

  // The latest trail end of a flow updated at `updated_at` (at or after the
  // `from` the ends were read from), or the joined row's refusal.
  [[nodiscard]] Result<std::optional<std::int64_t>> latest_for(std::string_view app_id,
                                                               std::string_view host_id,
                                                               std::optional<std::string_view> chat_id,
                                                               std::int64_t updated_at) const {
    if (ends_.empty()) return std::optional<std::int64_t>();
    trail_group_key(key_, app_id, host_id, chat_id);
    const auto found = ends_.find(key_);
    if (found == ends_.end()) return std::optional<std::int64_t>();
    const End& end = found->second;
    switch (end.kind) {
      case End::Kind::integer:
        return end.integer >= updated_at ? std::optional<std::int64_t>(end.integer)
                                         : std::optional<std::int64_t>();
      case End::Kind::real:
        // A real at least an integer exactly when its floor is; floors
        // outside the 64-bit range lie beyond every update.
        if (end.real_floor < -9223372036854775808.0) return std::optional<std::int64_t>();
        if (end.real_floor < 9223372036854775808.0 &&
            static_cast<std::int64_t>(end.real_floor) < updated_at) {
          return std::optional<std::int64_t>();
        }
        return std::unexpected(
            StoreError::database("column latest_audit_end_ms: expected INTEGER, found REAL"));
      case End::Kind::above_numbers:
        return std::unexpected(
            StoreError::database("column latest_audit_end_ms: expected INTEGER, found " + end.type));
    }
    return std::optional<std::int64_t>();
  }

  // The app ids of the groups read (once per group).
  [[nodiscard]] const std::vector<std::string>& app_ids() const { return app_ids_; }

 private:
  struct End {
    enum class Kind { integer, real, above_numbers } kind = Kind::integer;
    std::int64_t integer = 0;
    double real_floor = 0.0;
    std::string type;  // of a text or blob end
  };
  TextMap<End> ends_;
  std::vector<std::string> app_ids_;
  mutable std::string key_;  // the key looked up last; one reader at a time
};

// Whether a flow's status depends on its latest trail end by the time the
// reader looks at it: extraction flows updated at or after `from`.
bool needs_trail_end(std::string_view signal, std::int64_t updated_at, std::int64_t from) {
  return updated_at >= from && (signal == "mcp_extraction_signal" || signal == "full_extraction_signal");
}

// The columns of kLiveRegistryItems, in their order.
constexpr int kItemId = 0;
constexpr int kItemApp = 1;
constexpr int kItemKey = 2;
constexpr int kItemDisplayName = 3;
constexpr int kItemProcessId = 4;

Result<LiveRegistryItem> read_live_registry_item(const Row& row) {
  LiveRegistryItem out;
  TAVISCOR_ASSIGN_OR_RETURN(const std::string_view id, row.text_view(kItemId));
  out.id = id;
  TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t app, row.integer(kItemApp));
  out.app = app != 0;
  TAVISCOR_ASSIGN_OR_RETURN(const std::string_view key, row.text_view(kItemKey));
  out.key = key;
  TAVISCOR_ASSIGN_OR_RETURN(const auto display_name, row.optional_text_view(kItemDisplayName));
  if (display_name) out.display_name.emplace(*display_name);
  TAVISCOR_ASSIGN_OR_RETURN(out.process_id, row.optional_integer(kItemProcessId));
  return out;
}

// The live window's apps and hosts by id, for the joins of the flow walks:
// two look-ups per flow, so an open-addressed table (a power of two at
// most half full, probed linearly) over the items read.
class LiveRegistry {
 public:
  [[nodiscard]] static Result<LiveRegistry> read(Connection& connection) {
    LiveRegistry out;
    TAVISCOR_ASSIGN_OR_RETURN(
        out.items_, connection.query_all<LiveRegistryItem>(kLiveRegistryItems, read_live_registry_item));
    std::size_t size = 2;
    while (size < out.items_.size() * 2) size *= 2;
    out.slots_.resize(size);
    for (LiveRegistryItem& item : out.items_) {
      // Ids are the registry's keys; the first of equal ids would win.
      Slot& slot = out.slots_[out.slot_index(item.id)];
      if (slot.item == nullptr) slot = {TextHash{}(item.id), &item};
    }
    return out;
  }

  [[nodiscard]] std::size_t size() const { return items_.size(); }
  // The number of an item of this registry: its place among the items read.
  [[nodiscard]] std::uint32_t number(const LiveRegistryItem& item) const {
    return static_cast<std::uint32_t>(&item - items_.data());
  }

  // Marks the items whose id is the app id of a recent trail group.
  void mark_trail_end_apps(const TrailEnds& ends) {
    for (const std::string& id : ends.app_ids()) {
      if (LiveRegistryItem* item = slots_[slot_index(id)].item) item->trail_end_app = true;
    }
  }

  // The item of that id, of either kind, or nullptr. The joins are inner,
  // so a flow whose app (host) is not an app (host) item is left out.
  [[nodiscard]] const LiveRegistryItem* find(std::string_view id) const {
    return slots_[slot_index(id)].item;
  }
  [[nodiscard]] const LiveRegistryItem* app(std::string_view id) const {
    const LiveRegistryItem* item = find(id);
    return item != nullptr && item->app ? item : nullptr;
  }
  [[nodiscard]] const LiveRegistryItem* host(std::string_view id) const {
    const LiveRegistryItem* item = find(id);
    return item != nullptr && !item->app ? item : nullptr;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    LiveRegistryItem* item = nullptr;  // into items_, which stay in place once read
  };

  // The slot of that id, or the empty slot where it would go.
  [[nodiscard]] std::size_t slot_index(std::string_view id) const {
    const std::size_t hash = TextHash{}(id);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.item == nullptr || (slot.hash == hash && slot.item->id == id)) return at;
    }
  }

  std::vector<LiveRegistryItem> items_;
  std::vector<Slot> slots_;
};

// One row of a flow walk, looked at in place. Every column is checked as the
// joined query's reader checks its rows, so a row it would refuse fails
// here too, before the joins leave a flow out.
struct LiveFlowView {
  std::string_view live_id;
  std::optional<std::string_view> trail_id;
  std::optional<std::string_view> chat_id;
  std::string_view app_id;
  std::string_view host_id;
  std::string_view status;
  std::string_view phase;
  std::string_view signal;
  std::optional<double> risk_score;
  std::int64_t updated_at = 0;
};

Result<LiveFlowView> read_live_flow_view(const Row& row) {
  LiveFlowView out;
  TAVISCOR_ASSIGN_OR_RETURN(out.live_id, row.text_view(kFlowLiveId));
  TAVISCOR_ASSIGN_OR_RETURN(out.trail_id, row.optional_text_view(kFlowTrailId));
  TAVISCOR_ASSIGN_OR_RETURN(out.chat_id, row.optional_text_view(kFlowChatId));
  TAVISCOR_ASSIGN_OR_RETURN(out.app_id, row.text_view(kFlowAppId));
  TAVISCOR_ASSIGN_OR_RETURN(out.host_id, row.text_view(kFlowHostId));
  TAVISCOR_ASSIGN_OR_RETURN(out.status, row.text_view(kFlowStatus));
  TAVISCOR_ASSIGN_OR_RETURN(out.phase, row.text_view(kFlowPhase));
  TAVISCOR_ASSIGN_OR_RETURN(out.signal, row.text_view(kFlowSignal));
  TAVISCOR_ASSIGN_OR_RETURN(out.risk_score, row.optional_real(kFlowRiskScore));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer(kFlowUpdatedAt));
  return out;
}

// A flow's latest trail end (or the joined row's refusal of it), where
// `app` is the registry's item of the flow's app id, of either kind.
Result<std::optional<std::int64_t>> latest_trail_end(const TrailEnds& ends, const LiveRegistryItem* app,
                                                     const LiveFlowView& flow) {
  if (app != nullptr && !app->trail_end_app) return std::optional<std::int64_t>();
  return ends.latest_for(flow.app_id, flow.host_id, flow.chat_id, flow.updated_at);
}

Result<LiveJoinedRow> read_live_flow(const Row& row) {
  LiveJoinedRow out;
  TAVISCOR_ASSIGN_OR_RETURN(out.live_id, row.text("live_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.trail_id, row.optional_text("trail_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.chat_id, row.optional_text("chat_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.app_id, row.text("app_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.host_id, row.text("host_id"));
  TAVISCOR_ASSIGN_OR_RETURN(out.status, row.text("status"));
  TAVISCOR_ASSIGN_OR_RETURN(out.phase, row.text("phase"));
  TAVISCOR_ASSIGN_OR_RETURN(out.current_signal, row.text("current_signal"));
  TAVISCOR_ASSIGN_OR_RETURN(out.risk_score, row.optional_real("risk_score"));
  TAVISCOR_ASSIGN_OR_RETURN(out.updated_at, row.integer("updated_at"));
  return out;
}

// Walks the flows of the live window at or after `cutoff_ms` as the
// update-time index has them (newest first, flows of one update time in row
// id order) and returns the row ids of those `sink` kept. The sink's
// `keep(flow)` says whether it keeps a flow (or fails the walk),
// `reorder(begin, order)` puts its kept flows from `begin` on in the order
// of the kept indices `order`, and `clear()` forgets every kept flow.
//
// The window's covering index is walked first: no table lookup per flow.
// It orders flows of one update time by their columns instead of their row
// ids; every flow it keeps has an integer update time, so putting each run
// of one update time back in row id order gives the index walk's order.
// Where it meets anything the index walk would refuse (or cannot run), the
// index walk itself answers, so that the refusal is the one it meets first.
template <typename Sink>
Result<std::vector<std::int64_t>> walk_live_window(Connection& connection, std::int64_t cutoff_ms,
                                                   std::size_t expected, Sink& sink) {
  std::vector<std::int64_t> rowids;
  std::vector<std::int64_t> updated;  // of the kept flows
  rowids.reserve(expected);
  updated.reserve(expected);
  const auto walk = [&](std::string_view sql) -> Result<void> {
    TAVISCOR_ASSIGN_OR_RETURN(auto statement, connection.cached(sql));
    TAVISCOR_RETURN_IF_ERROR(statement->bind(1, cutoff_ms));
    for (;;) {
      TAVISCOR_ASSIGN_OR_RETURN(const bool more, statement->step());
      if (!more) break;
      const Row row = statement->row();
      TAVISCOR_ASSIGN_OR_RETURN(const LiveFlowView flow, read_live_flow_view(row));
      TAVISCOR_ASSIGN_OR_RETURN(const bool kept, sink.keep(flow));
      if (!kept) continue;
      TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t rowid, row.integer(kFlowRowid));
      rowids.push_back(rowid);
      updated.push_back(flow.updated_at);
    }
    statement->reset();
    return {};
  };
  if (!walk(kLiveFlowsCovered)) {
    sink.clear();
    rowids.clear();
    updated.clear();
    TAVISCOR_RETURN_IF_ERROR(walk(kLiveFlowsWalked));
    return rowids;
  }
  // Runs are usually short and in order already; a long one (a burst of
  // flows updated in one millisecond) is sorted, not walked pair by pair.
  std::vector<std::size_t> order;
  std::vector<std::int64_t> run;
  for (std::size_t begin = 0; begin < rowids.size();) {
    std::size_t end = begin + 1;
    while (end < rowids.size() && updated[end] == updated[begin]) ++end;
    const auto first = rowids.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = rowids.begin() + static_cast<std::ptrdiff_t>(end);
    if (!std::is_sorted(first, last)) {
      order.resize(end - begin);
      std::iota(order.begin(), order.end(), begin);
      std::sort(order.begin(), order.end(),
                [&](std::size_t a, std::size_t b) { return rowids[a] < rowids[b]; });
      sink.reorder(begin, order);
      std::sort(first, last);
    }
    begin = end;
  }
  return rowids;
}

// Puts `items[begin...]` in the order of the indices `order`, through `run`.
template <typename T>
void reorder_run(std::vector<T>& items, std::size_t begin, const std::vector<std::size_t>& order,
                 std::vector<T>& run) {
  run.clear();
  for (const std::size_t at : order) run.push_back(std::move(items[at]));
  std::move(run.begin(), run.end(), items.begin() + static_cast<std::ptrdiff_t>(begin));
}

}  // namespace

ReadModel::ReadModel(TaviscorStore store, const ReadModelOptions& options)
    : store_(store.reader()),
      writer_(std::move(store)),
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
  return query_live_rows_with_effects(cutoff_ms, std::nullopt);
}

Result<std::vector<LiveJoinedRow>> ReadModel::query_live_rows(std::int64_t cutoff_ms,
                                                              std::optional<std::int64_t> trail_ends_from,
                                                              LiveRowItems* items) const {
  // One snapshot for every read, as the single joined statement had.
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(auto snapshot, Transaction::begin(*connection));
  TAVISCOR_ASSIGN_OR_RETURN(LiveRegistry registry, LiveRegistry::read(*connection));
  TAVISCOR_ASSIGN_OR_RETURN(
      const TrailEnds ends,
      TrailEnds::read(*connection, std::max(cutoff_ms, trail_ends_from.value_or(cutoff_ms))));
  registry.mark_trail_end_apps(ends);
  if (items != nullptr) items->items = registry.size();
  // Room for every flow up front: grown step by step, the rows would be
  // moved again and again into fresh memory.
  TAVISCOR_ASSIGN_OR_RETURN(const auto flows,
                            connection->query_optional<std::int64_t>(kLiveFlowCount, read_count, cutoff_ms));
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(flows.value_or(0), 0));
  std::vector<LiveJoinedRow> rows;
  rows.reserve(expected);
  if (items != nullptr) {
    items->of_row.clear();
    items->of_row.reserve(expected);
  }
  // Keeps the joined flows, copied only then.
  struct Joined {
    const LiveRegistry& registry;
    const TrailEnds& ends;
    const std::optional<std::int64_t>& trail_ends_from;
    std::vector<LiveJoinedRow>& rows;
    LiveRowItems* items;
    std::vector<LiveJoinedRow> run;
    std::vector<std::array<std::uint32_t, 2>> run_items;

    Result<bool> keep(const LiveFlowView& flow) {
      // The trail end is read where the joined query would read it, so
      // that it fails where that query would.
      const LiveRegistryItem* app = registry.find(flow.app_id);
      std::optional<std::int64_t> latest;
      if (!trail_ends_from || needs_trail_end(flow.signal, flow.updated_at, *trail_ends_from)) {
        TAVISCOR_ASSIGN_OR_RETURN(latest, latest_trail_end(ends, app, flow));
      }
      const LiveRegistryItem* host = registry.find(flow.host_id);
      if (app == nullptr || !app->app || host == nullptr || host->app) return false;
      if (items != nullptr) items->of_row.push_back({registry.number(*app), registry.number(*host)});
      LiveJoinedRow& out = rows.emplace_back();
      out.live_id = flow.live_id;
      if (flow.trail_id) out.trail_id.emplace(*flow.trail_id);
      if (flow.chat_id) out.chat_id.emplace(*flow.chat_id);
      out.app_id = flow.app_id;
      out.app_name = app->key;
      out.process_id = app->process_id;
      out.host_id = flow.host_id;
      out.host = host->key;
      out.host_name = host->display_name;
      out.status = flow.status;
      out.phase = flow.phase;
      out.current_signal = flow.signal;
      out.risk_score = flow.risk_score;
      out.updated_at = flow.updated_at;
      out.latest_audit_end_ms = latest;
      return true;
    }
    void reorder(std::size_t begin, const std::vector<std::size_t>& order) {
      reorder_run(rows, begin, order, run);
      if (items != nullptr) reorder_run(items->of_row, begin, order, run_items);
    }
    void clear() {
      rows.clear();
      if (items != nullptr) items->of_row.clear();
    }
  } sink{registry, ends, trail_ends_from, rows, items, {}, {}};
  TAVISCOR_RETURN_IF_ERROR(walk_live_window(*connection, cutoff_ms, expected, sink));
  TAVISCOR_RETURN_IF_ERROR(snapshot.commit());
  return rows;
}

Result<std::vector<LiveJoinedRow>> ReadModel::query_live_listing(
    std::int64_t cutoff_ms, std::int64_t trail_ends_from, const LiveSelection& selection,
    const std::function<std::vector<std::size_t>(const LiveListing&)>& choose) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(auto snapshot, Transaction::begin(*connection));
  TAVISCOR_ASSIGN_OR_RETURN(LiveRegistry registry, LiveRegistry::read(*connection));
  const bool preview_host = selection.preview_id && selection.preview_type == "host";
  const bool preview_app = selection.preview_id && selection.preview_type == "app";
  LiveListing listing;
  std::vector<std::int64_t> rowids;
  {
    TAVISCOR_ASSIGN_OR_RETURN(const TrailEnds ends,
                              TrailEnds::read(*connection, std::max(cutoff_ms, trail_ends_from)));
    registry.mark_trail_end_apps(ends);
    // Keeps what the listing needs of each joined flow, and which flows
    // are the selection's; the first of each in the walk's order is its.
    constexpr std::uint8_t kTarget = 1;
    constexpr std::uint8_t kPreview = 2;
    struct Listed {
      const LiveRegistry& registry;
      const TrailEnds& ends;
      std::int64_t trail_ends_from;
      const LiveSelection& selection;
      bool preview_host, preview_app;
      LiveListing& listing;
      std::vector<std::uint8_t> marks;  // per flow: kTarget | kPreview
      std::vector<LiveListing::Flow> run;
      std::vector<std::uint8_t> run_marks;

      Result<bool> keep(const LiveFlowView& view) {
        LiveListing::Flow flow;
        flow.updated_at = view.updated_at;
        const LiveRegistryItem* app = registry.find(view.app_id);
        if (needs_trail_end(view.signal, flow.updated_at, trail_ends_from)) {
          TAVISCOR_ASSIGN_OR_RETURN(flow.latest_audit_end_ms, latest_trail_end(ends, app, view));
        }
        if (app == nullptr || !app->app || registry.host(view.host_id) == nullptr) return false;
        // A window holds a handful of distinct signals.
        const auto known = std::find(listing.signals.begin(), listing.signals.end(), view.signal);
        flow.signal = static_cast<std::size_t>(known - listing.signals.begin());
        if (known == listing.signals.end()) listing.signals.emplace_back(view.signal);
        std::uint8_t mark = 0;
        if (selection.live_id && view.live_id == *selection.live_id) mark |= kTarget;
        if ((preview_host && view.host_id == *selection.preview_id) ||
            (preview_app && view.app_id == *selection.preview_id)) {
          mark |= kPreview;
        }
        listing.flows.push_back(flow);
        marks.push_back(mark);
        return true;
      }
      void reorder(std::size_t begin, const std::vector<std::size_t>& order) {
        reorder_run(listing.flows, begin, order, run);
        reorder_run(marks, begin, order, run_marks);
      }
      void clear() {
        listing.flows.clear();
        listing.signals.clear();
        marks.clear();
      }
    } sink{registry, ends, trail_ends_from, selection, preview_host, preview_app, listing, {}, {}, {}};
    TAVISCOR_ASSIGN_OR_RETURN(rowids, walk_live_window(*connection, cutoff_ms, 0, sink));
    for (std::size_t i = 0; i < sink.marks.size(); ++i) {
      if (!listing.target && (sink.marks[i] & kTarget) != 0) listing.target = i;
      if (!listing.preview && (sink.marks[i] & kPreview) != 0) listing.preview = i;
    }
  }
  const std::vector<std::size_t> picked = choose(listing);
  std::vector<LiveJoinedRow> rows;
  rows.reserve(picked.size());
  TAVISCOR_ASSIGN_OR_RETURN(auto statement, connection->cached(kLiveFlowByRowid));
  for (const std::size_t index : picked) {
    TAVISCOR_RETURN_IF_ERROR(statement->bind(1, rowids.at(index)));
    TAVISCOR_ASSIGN_OR_RETURN(const bool found, statement->step());
    if (!found) return std::unexpected(StoreError::database("live flow left its snapshot"));
    TAVISCOR_ASSIGN_OR_RETURN(LiveJoinedRow flow, read_live_flow(statement->row()));
    statement->reset();
    const LiveRegistryItem* app = registry.app(flow.app_id);
    const LiveRegistryItem* host = registry.host(flow.host_id);
    if (app == nullptr || host == nullptr)
      return std::unexpected(StoreError::database("live flow left its snapshot"));
    flow.app_name = app->key;
    flow.process_id = app->process_id;
    flow.host = host->key;
    flow.host_name = host->display_name;
    flow.latest_audit_end_ms = listing.flows[index].latest_audit_end_ms;
    rows.push_back(std::move(flow));
  }
  TAVISCOR_RETURN_IF_ERROR(snapshot.commit());
  return rows;
}

Result<std::vector<LiveJoinedRow>> ReadModel::query_live_rows_with_effects(
    std::int64_t cutoff_ms, std::optional<std::int64_t> trail_ends_from) const {
  std::vector<LiveJoinedRow> rows;
  LiveRowItems items;
  PolicyEffects effects;
  TAVISCOR_RETURN_IF_ERROR(together({
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(rows, query_live_rows(cutoff_ms, trail_ends_from, &items));
        return {};
      },
      [&]() -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(effects, query_active_policy_effects());
        return {};
      },
  }));
  // What apply_live_policy_effects does, with each effect looked up once
  // per registry item: the rows of one item carry its key.
  struct Effect {
    bool looked_up = false;
    const std::string* effect = nullptr;
  };
  std::vector<Effect> of_item(items.items);
  const auto effect_of = [&](std::uint32_t item, const std::unordered_map<std::string, std::string>& map,
                             const std::string& key) {
    Effect& known = of_item[item];
    if (!known.looked_up) {
      const auto found = map.find(key);
      known = {true, found == map.end() ? nullptr : &found->second};
    }
    return known.effect != nullptr ? std::optional<std::string>(*known.effect) : std::optional<std::string>();
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    LiveJoinedRow& row = rows[i];
    row.app_policy = effect_of(items.of_row[i][0], effects.app, row.app_name);
    row.host_policy = effect_of(items.of_row[i][1], effects.host, row.host);
  }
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
  const bool unfiltered = !audit_filter_text(filters.app_name) && !audit_filter_text(filters.host) &&
                          !audit_filter_text(filters.audit_type) && !audit_filter_text(filters.decision) &&
                          !filters.from_timestamp_ms && !filters.to_timestamp_ms;
  if (unfiltered && offset >= kDeepPageOffset) {
    TAVISCOR_ASSIGN_OR_RETURN(const ListedAudits totals, listed_audit_totals());
    if (totals.every_audit_listed()) {
      const auto listed = static_cast<std::uint64_t>(std::max<std::int64_t>(totals.listed, 0));
      if (offset >= listed || limit == 0) return std::vector<AuditJoinedRow>();
      const std::uint64_t take = std::min(limit, listed - offset);
      // Past the middle the walk from the oldest end is the shorter one.
      const bool from_oldest = offset > listed / 2;
      QueryBuilder query{std::string(kAuditPageWrapHead), {}};
      query.sql += from_oldest ? kDeepPageOldest : kDeepPageNewest;
      query.sql += kAuditPageWrapTail;
      query.params.push_back(clamp_count(take));
      query.params.push_back(clamp_count(from_oldest ? listed - offset - take : offset));
      return run_query<AuditJoinedRow>(store_, query, read_audit_joined_row);
    }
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

// The average from the per-minute latency totals the schema keeps: the
// whole minutes from `since_ms` on, plus the events of the partial minute
// before the first whole one, read one by one. One statement, so both parts
// see the same moment.
Result<double> ReadModel::average_live_latency_since(std::int64_t since_ms) const {
  constexpr std::int64_t kMinuteMs = 60'000;
  std::int64_t first = floor_div(since_ms, kMinuteMs);
  // In 128 bits: the minute's start may lie outside the 64-bit range.
  if (static_cast<__int128>(first) * kMinuteMs < since_ms) ++first;
  const __int128 partial_end = static_cast<__int128>(first) * kMinuteMs - 1;
  const std::int64_t partial_last =
      partial_end > kNoUpperBound ? kNoUpperBound : static_cast<std::int64_t>(partial_end);
  struct Sum {
    double total = 0.0;
    std::int64_t count = 0;
  };
  TAVISCOR_ASSIGN_OR_RETURN(
      auto sum, query_one_pooled<Sum>(
                    store_,
                    "SELECT (SELECT TOTAL(total) FROM live_latency_totals WHERE bucket >= ?2) + "
                    "(SELECT TOTAL(latency_ms) FROM live_events WHERE timestamp >= ?1 AND timestamp <= ?3) "
                    "AS total, "
                    "(SELECT COALESCE(SUM(n), 0) FROM live_latency_totals WHERE bucket >= ?2) + "
                    "(SELECT COUNT(latency_ms) FROM live_events WHERE timestamp >= ?1 AND timestamp <= ?3) "
                    "AS n",
                    [](const Row& row) -> Result<Sum> {
                      Sum out;
                      TAVISCOR_ASSIGN_OR_RETURN(out.total, row.real("total"));
                      TAVISCOR_ASSIGN_OR_RETURN(out.count, row.integer("n"));
                      return out;
                    },
                    since_ms, first, partial_last));
  if (!sum || sum->count <= 0) return 0.0;
  return sum->total / static_cast<double>(sum->count);
}

ProtectionStatusView protection_status_of(const std::optional<SettingRow>& detection_mode,
                                          std::int64_t blocked_today) {
  // Only a stored JSON string names a mode; anything else reads as "protect".
  std::string mode = "protect";
  if (detection_mode) {
    const auto value = common::parse_strict_json(detection_mode->value);
    if (value && value->is_string()) mode = value->get<std::string>();
  }
  if (mode != "monitor") return protecting_status();
  return blocked_today >= kDangerBlocks ? danger_status() : monitoring_status();
}

Result<ProtectionStatusView> ReadModel::query_protection_status() const {
  TAVISCOR_ASSIGN_OR_RETURN(auto setting, SettingsRepo(store_).get("detection_mode"));
  TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t blocks, count_blocked_total_since(today_start_ms()));
  return protection_status_of(setting, blocks);
}

}  // namespace views
}  // namespace taviscor::store
