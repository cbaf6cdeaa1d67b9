#include "taviscor/store/repos/audit.hpp"

#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "audit_steps.hpp"
#include "taviscor/common/canonical_json.hpp"
#include "taviscor/store/ids.hpp"
#include "taviscor/store/repos/audit_meta.hpp"

namespace taviscor::store {
namespace {

using audit_steps::id_or_fresh;
using audit_steps::is_blank;

std::optional<std::string> compact(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return common::canonical_json_string(*value);
}

Result<std::int64_t> count(Connection& c, std::string_view sql) {
  return c.query_required<std::int64_t>("COUNT", sql, [](const Row& row) { return row.integer("n"); });
}

}  // namespace

namespace {

enum class TakenAuditId {
  fail,   // the exchange fails, as a second insert of the id would
  fresh,  // the exchange is kept under a fresh id
};

// The registry items one batch has upserted already. Under load a batch
// holds a few apps and hosts hundreds of times over; each upsert after the
// first would change only what the last one leaves (the kind, a display
// name when one is given, the time), so those are remembered and written
// once before the commit. Nothing reads the items in between, so the
// committed rows are the ones the upserts one by one would leave.
class BatchRegistry {
 public:
  Result<std::string> upsert(Connection& c, std::string_view kind, std::string_view key,
                             const std::optional<std::string>& display_name, std::int64_t now) {
    const auto found = items_.find(key);
    if (found != items_.end()) {
      Item& item = found->second;
      item.repeated = true;
      item.kind = kind;
      if (display_name) item.display_name = display_name;
      item.updated_at = now;
      return item.id;
    }
    TAVISCOR_ASSIGN_OR_RETURN(std::string id,
                              audit_steps::upsert_registry(c, kind, key, display_name, std::nullopt, now));
    items_.emplace(std::string(key), Item{.id = id, .kind = std::string(kind)});
    return id;
  }

  // The last values of every item upserted more than once.
  Result<void> flush(Connection& c) {
    for (const auto& [key, item] : items_) {
      if (!item.repeated) continue;
      TAVISCOR_RETURN_IF_ERROR(
          audit_steps::upsert_registry(c, item.kind, key, item.display_name, std::nullopt, item.updated_at));
    }
    return {};
  }

 private:
  struct Item {
    std::string id;
    std::string kind;
    std::optional<std::string> display_name;  // the last given after the first upsert
    std::int64_t updated_at = 0;
    bool repeated = false;
  };
  std::map<std::string, Item, std::less<>> items_;
};

// The totals of the audits one batch inserts (audit_pair_totals,
// audit_time_totals, audit_facet_totals, audit_kind_totals), applied once
// before its commit. While `defer` holds, the batch's transaction has a row
// in audit_totals_deferred and the audit insert triggers count nothing, so
// each audit is counted here exactly as they would have counted it: for the
// app and host of its trail as stored, its quarter hour, its type and its
// result's action.
class BatchTotals {
 public:
  static Result<void> defer(Connection& c) {
    return c.execute("INSERT INTO audit_totals_deferred (id) VALUES (1)");
  }

  void add(const std::string& app_id, const std::string& host_id, AuditType type, Action action,
           std::int64_t start_ts) {
    const bool blocked = action == Action::block;
    const std::string_view decision = name_of(action);
    Pair& pair = pairs_[{app_id, host_id}];
    ++pair.total;
    pair.blocked += blocked ? 1 : 0;
    Pair& time = buckets_[quarter_hour(start_ts)];
    ++time.total;
    time.blocked += blocked ? 1 : 0;
    ++facets_[{app_id, host_id, std::string(name_of(type)), std::string(decision)}];
    ++kinds_[{std::string(name_of(type)), std::string(decision)}];
  }

  // What the trail insert triggers count, for a trail the batch has just
  // inserted, when its connection's triggers are off: audits stored before
  // that already name the trail (only where its foreign key was not
  // enforced) now count for its app and host. Nothing to do for the usual
  // new trail, which no audit names yet.
  static Result<void> count_earlier_audits(Connection& c, std::string_view trail_id, std::string_view app_id,
                                           std::string_view host_id) {
    TAVISCOR_ASSIGN_OR_RETURN(const auto named,
                              c.query_optional<bool>(
                                  "SELECT 1 AS named FROM audits WHERE trail_id = ?1 LIMIT 1",
                                  [](const Row&) -> Result<bool> { return true; }, trail_id));
    if (!named) return {};
    TAVISCOR_RETURN_IF_ERROR(
        c.execute("INSERT INTO audit_pair_totals (app_id, host_id, total, blocked) "
                  "SELECT ?2, ?3, COUNT(*), COALESCE(SUM(r.action = 'block'), 0) "
                  "FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id WHERE a.trail_id = ?1 "
                  "HAVING COUNT(*) > 0 "
                  "ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, "
                  "blocked = blocked + excluded.blocked",
                  trail_id, app_id, host_id));
    return c.execute(
        "INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total) "
        "SELECT ?2, ?3, a.audit_type, COALESCE(r.action, 'allow'), COUNT(*) "
        "FROM audits AS a LEFT JOIN audit_results AS r ON r.id = a.result_id WHERE a.trail_id = ?1 "
        "GROUP BY 3, 4 "
        "ON CONFLICT (app_id, host_id, audit_type, decision) DO UPDATE SET total = total + excluded.total",
        trail_id, app_id, host_id);
  }

  // Applies what was added and ends the deferral, on the same transaction.
  Result<void> apply(Connection& c) const {
    for (const auto& [key, n] : pairs_) {
      TAVISCOR_RETURN_IF_ERROR(
          c.execute("INSERT INTO audit_pair_totals (app_id, host_id, total, blocked) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT (app_id, host_id) DO UPDATE SET total = total + excluded.total, "
                    "blocked = blocked + excluded.blocked",
                    key.first, key.second, n.total, n.blocked));
    }
    for (const auto& [bucket, n] : buckets_) {
      TAVISCOR_RETURN_IF_ERROR(
          c.execute("INSERT INTO audit_time_totals (bucket, total, blocked) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (bucket) DO UPDATE SET total = total + excluded.total, blocked = blocked + "
                    "excluded.blocked",
                    bucket, n.total, n.blocked));
    }
    for (const auto& [key, n] : facets_) {
      TAVISCOR_RETURN_IF_ERROR(
          c.execute("INSERT INTO audit_facet_totals (app_id, host_id, audit_type, decision, total) "
                    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (app_id, host_id, audit_type, decision) "
                    "DO UPDATE SET total = total + excluded.total",
                    std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key), n));
    }
    for (const auto& [key, n] : kinds_) {
      TAVISCOR_RETURN_IF_ERROR(
          c.execute("INSERT INTO audit_kind_totals (audit_type, decision, total) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (audit_type, decision) DO UPDATE SET total = total + excluded.total",
                    key.first, key.second, n));
    }
    return c.execute("DELETE FROM audit_totals_deferred");
  }

 private:
  struct Pair {
    std::int64_t total = 0;
    std::int64_t blocked = 0;
  };
  // The triggers' bucket: floor(start_ts / 15 minutes), also before 1970.
  static std::int64_t quarter_hour(std::int64_t ts) {
    constexpr std::int64_t kQuarterHourMs = 900'000;
    return ts >= 0 ? ts / kQuarterHourMs : (ts + 1) / kQuarterHourMs - 1;
  }
  std::map<std::pair<std::string, std::string>, Pair> pairs_;
  std::map<std::int64_t, Pair> buckets_;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::int64_t> facets_;
  std::map<std::pair<std::string, std::string>, std::int64_t> kinds_;
};

// The rows of a batch's exchanges that no later statement of the batch
// reads (results, audits, content, metrics, feedback), inserted once every
// exchange's trail is, many rows to a statement: a statement's own cost (its
// run set up, a cursor opened on each of its table's B-trees, each searched
// from its root) is then paid once for many rows instead of for each. Only
// on a connection whose triggers and foreign key checks are off, where the
// order in which one transaction inserts its rows changes nothing. The
// records and prepared rows named must outlive the insert.
class BatchRows {
 public:
  // `made` holds the rows when the record was not prepared.
  void add(const RecordActivityAudit& record, std::optional<RecordActivityAudit::Prepared> made,
           std::string audit_id, std::string trail_id) {
    exchanges_.push_back(Exchange{.record = &record,
                                  .made = std::move(made),
                                  .audit_id = std::move(audit_id),
                                  .trail_id = std::move(trail_id)});
  }
  // A trail the batch creates, closed as its first exchange closes it;
  // gives its place for close_trail.
  std::size_t add_trail(std::string id, const std::optional<std::string>& chat_id, std::string app_id,
                        std::string host_id, std::int64_t created_at,
                        const audit_steps::TrailClosing& closing) {
    trails_.push_back(Trail{.id = std::move(id),
                            .chat_id = chat_id,
                            .app_id = std::move(app_id),
                            .host_id = std::move(host_id),
                            .created_at = created_at,
                            .closing = closing});
    return trails_.size() - 1;
  }
  // A later exchange of the batch on the trail at `place` closes it.
  void close_trail(std::size_t place, const audit_steps::TrailClosing& closing) {
    trails_[place].closing = closing;
  }
  [[nodiscard]] const std::string& trail_app(std::size_t place) const { return trails_[place].app_id; }
  [[nodiscard]] const std::string& trail_host(std::size_t place) const { return trails_[place].host_id; }

  Result<void> insert(Connection& c) const {
    std::vector<const Trail*> trails;
    for (const Trail& t : trails_) trails.push_back(&t);
    TAVISCOR_RETURN_IF_ERROR(insert_rows(
        c,
        "INSERT INTO audit_trails (id, chat_id, app_id, host_id, created_at, ended_at, final_decision, "
        "risk_score) VALUES ",
        8, "", trails, [](Statement& st, int& i, const Trail& t) -> Result<void> {
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, t.id));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, t.chat_id));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, t.app_id));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, t.host_id));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, t.created_at));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, t.closing.ended_at));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, name_of(t.closing.decision)));
          return st.bind(++i, t.closing.risk_score);
        }));
    const auto each = [&](std::string_view head, int columns, std::string_view tail, auto wanted, auto fill) {
      std::vector<const Exchange*> rows;
      for (const Exchange& e : exchanges_) {
        if (wanted(e)) rows.push_back(&e);
      }
      return insert_rows(c, head, columns, tail, rows, fill);
    };
    const auto all = [](const Exchange&) { return true; };
    TAVISCOR_RETURN_IF_ERROR(
        each("INSERT INTO audit_results (id, action, threat_level, meta_json, created_at) VALUES ", 5, "",
             all, [](Statement& st, int& i, const Exchange& e) -> Result<void> {
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.rows().result_id));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, name_of(e.record->action)));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, name_of(e.record->threat_level)));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.rows().result_meta_json));
               return st.bind(++i, e.record->timestamp_ms);
             }));
    TAVISCOR_RETURN_IF_ERROR(
        each("INSERT INTO audits (id, trail_id, audit_type, result_id, start_ts, end_ts) VALUES ", 6, "", all,
             [](Statement& st, int& i, const Exchange& e) -> Result<void> {
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.audit_id));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.trail_id));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, name_of(e.record->audit_type)));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.rows().result_id));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.record->timestamp_ms));
               return st.bind(++i, e.record->timestamp_ms);
             }));
    TAVISCOR_RETURN_IF_ERROR(each(
        "INSERT INTO audit_content (audit_id, input_text, output_text, input_meta_json, output_meta_json) "
        "VALUES ",
        5,
        " ON CONFLICT(audit_id) DO UPDATE SET input_text = excluded.input_text, "
        "output_text = excluded.output_text, input_meta_json = excluded.input_meta_json, "
        "output_meta_json = excluded.output_meta_json",
        all, [](Statement& st, int& i, const Exchange& e) -> Result<void> {
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.audit_id));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.record->input_text));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.record->output_text));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, nullptr));
          return st.bind(++i, nullptr);
        }));
    TAVISCOR_RETURN_IF_ERROR(
        each("INSERT INTO metrics (id, audit_id, detection_latency_ms, model_latency_ms, total_latency_ms) "
             "VALUES ",
             5,
             " ON CONFLICT(audit_id) DO UPDATE SET detection_latency_ms = excluded.detection_latency_ms, "
             "model_latency_ms = excluded.model_latency_ms, total_latency_ms = excluded.total_latency_ms",
             all, [](Statement& st, int& i, const Exchange& e) -> Result<void> {
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.rows().metrics_id));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.audit_id));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, nullptr));
               TAVISCOR_RETURN_IF_ERROR(st.bind(++i, nullptr));
               return st.bind(++i, e.record->total_latency_ms);
             }));
    return each(
        "INSERT INTO feedback (id, audit_id, user_action, correct_label, created_at) VALUES ", 5,
        " ON CONFLICT(audit_id) DO UPDATE SET user_action = excluded.user_action, "
        "correct_label = excluded.correct_label, created_at = excluded.created_at",
        [](const Exchange& e) { return e.record->user_action.has_value(); },
        [](Statement& st, int& i, const Exchange& e) -> Result<void> {
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.rows().feedback_id));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, e.audit_id));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, *e.record->user_action));
          TAVISCOR_RETURN_IF_ERROR(st.bind(++i, nullptr));
          return st.bind(++i, e.record->timestamp_ms);
        });
  }

 private:
  struct Exchange {
    const RecordActivityAudit* record = nullptr;
    std::optional<RecordActivityAudit::Prepared> made;
    std::string audit_id;
    std::string trail_id;
    [[nodiscard]] const RecordActivityAudit::Prepared& rows() const {
      return made ? *made : *record->prepared;
    }
  };

  // Rows to a statement: a power of two up to kMost, so that a table's
  // statements are a few texts the connection keeps prepared.
  static constexpr std::size_t kMost = 64;

  // How many of the `left` rows or keys the next statement takes.
  static std::size_t next_statement_size(std::size_t left) {
    std::size_t n = kMost;
    while (n > left) n /= 2;
    return n;
  }

  template <typename T, typename Fill>
  static Result<void> insert_rows(Connection& c, std::string_view head, int columns, std::string_view tail,
                                  const std::vector<const T*>& rows, const Fill& fill) {
    std::size_t done = 0;
    while (done < rows.size()) {
      const std::size_t n = next_statement_size(rows.size() - done);
      TAVISCOR_ASSIGN_OR_RETURN(auto statement,
                                c.cached(statement_text(head, columns, n) + std::string(tail)));
      int index = 0;
      for (std::size_t k = 0; k < n; ++k) TAVISCOR_RETURN_IF_ERROR(fill(*statement, index, *rows[done + k]));
      TAVISCOR_RETURN_IF_ERROR(statement->run());
      done += n;
    }
    return {};
  }

 public:
  // Runs `head` with "(?, ?, ...)" after it, up to kMost keys a statement,
  // and hands each row to `on_row`.
  template <typename OnRow>
  static Result<void> select_in(Connection& c, std::string_view head, const std::vector<std::string>& keys,
                                const OnRow& on_row) {
    std::size_t done = 0;
    while (done < keys.size()) {
      const std::size_t n = next_statement_size(keys.size() - done);
      TAVISCOR_ASSIGN_OR_RETURN(auto statement, c.cached(statement_text(head, static_cast<int>(n), 1)));
      for (std::size_t k = 0; k < n; ++k) {
        TAVISCOR_RETURN_IF_ERROR(statement->bind(static_cast<int>(k + 1), keys[done + k]));
      }
      while (true) {
        TAVISCOR_ASSIGN_OR_RETURN(const bool has_row, statement->step());
        if (!has_row) break;
        TAVISCOR_RETURN_IF_ERROR(on_row(statement->row()));
      }
      done += n;
    }
    return {};
  }

 private:
  // `head`, then `n` parameter lists of `columns` each: "(?, ?), (?, ?)".
  static std::string statement_text(std::string_view head, int columns, std::size_t n) {
    std::string row = "(";
    for (int i = 0; i < columns; ++i) row += i == 0 ? "?" : ", ?";
    row += ")";
    std::string text(head);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) text += ", ";
      text += row;
    }
    return text;
  }
  struct Trail {
    std::string id;
    std::optional<std::string> chat_id;
    std::string app_id;
    std::string host_id;
    std::int64_t created_at = 0;
    audit_steps::TrailClosing closing;
  };

  std::vector<Exchange> exchanges_;
  std::vector<Trail> trails_;
};

RecordActivityAudit::Prepared prepared_rows(const RecordActivityAudit& record) {
  RecordActivityAudit::Prepared rows;
  // A blank id counts as absent: stored as "", a second such exchange
  // would collide with the first and be rolled back.
  rows.audit_id = id_or_fresh(record.audit_id);
  rows.trail_id = !is_blank(record.trail_id)   ? *record.trail_id
                  : !is_blank(record.audit_id) ? *record.audit_id
                                               : new_ulid();
  rows.result_id = new_ulid();
  rows.metrics_id = new_ulid();
  if (record.user_action) rows.feedback_id = new_ulid();
  rows.result_meta_json = audit_result_meta_json(record.audit_data, record.confidence);
  return rows;
}

// Whether the connection's triggers run (Connection::set_triggers), and
// whether it checks foreign keys.
enum class Triggers { on, off };
enum class ForeignKeys { on, off };

// The rows of one exchange on the caller's open transaction (or savepoint);
// gives the audit id it was stored under.
// With `registry`, its items are upserted through it, and with `totals` the
// audit is counted there (a batch), on a connection whose triggers run or
// not as `triggers` says.

Result<std::string> write_exchange(Connection& c, const RecordActivityAudit& record, TakenAuditId taken,
                                   BatchRegistry* registry = nullptr, BatchTotals* totals = nullptr,
                                   Triggers triggers = Triggers::on) {
  const auto upsert = [&](std::string_view kind, std::string_view key,
                          const std::optional<std::string>& display_name) {
    return registry != nullptr
               ? registry->upsert(c, kind, key, display_name, record.timestamp_ms)
               : audit_steps::upsert_registry(c, kind, key, display_name, std::nullopt, record.timestamp_ms);
  };
  TAVISCOR_ASSIGN_OR_RETURN(const std::string app_id,
                            upsert("app", record.source_application, record.source_application));
  TAVISCOR_ASSIGN_OR_RETURN(const std::string host_id, upsert("host", record.destination_host, std::nullopt));

  std::optional<RecordActivityAudit::Prepared> made;
  const RecordActivityAudit::Prepared& rows =
      record.prepared ? *record.prepared : made.emplace(prepared_rows(record));
  std::string audit_id = rows.audit_id;
  std::string trail_id = rows.trail_id;
  if (taken == TakenAuditId::fresh) {
    TAVISCOR_ASSIGN_OR_RETURN(const auto stored_already,
                              c.query_optional<bool>(
                                  "SELECT 1 AS taken FROM audits WHERE id = ?1",
                                  [](const Row&) -> Result<bool> { return true; }, audit_id));
    if (stored_already) {
      // A trail named after the audit id would join the earlier exchange's
      // trail: it takes the fresh id too.
      const bool trail_from_id = trail_id == audit_id;
      audit_id = new_ulid();
      if (trail_from_id) trail_id = audit_id;
    }
  }

  // In a batch a new trail is inserted closed already (the closing at the
  // end would only set what it sets, and nothing reads the rows before the
  // commit); an existing one is kept and closed after the audit, as every
  // trail of an exchange written alone is.
  const audit_steps::TrailClosing closing{.ended_at = record.timestamp_ms,
                                          .decision = record.action,
                                          .risk_score = record.confidence.value_or(0.0)};
  const bool batched = totals != nullptr;
  if (batched) {
    TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_closed_trail(c, trail_id, record.chat_id, app_id, host_id,
                                                              record.timestamp_ms, closing));
  } else {
    TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_trail(c, trail_id, record.chat_id, app_id, host_id,
                                                       record.timestamp_ms, audit_steps::OnExisting::ignore));
  }
  const bool trail_existed = c.changes() == 0;
  if (!trail_existed && triggers == Triggers::off) {
    TAVISCOR_RETURN_IF_ERROR(BatchTotals::count_earlier_audits(c, trail_id, app_id, host_id));
  }
  if (totals != nullptr) {
    // An audit counts for its trail's app and host, which an existing trail
    // keeps.
    std::string trail_app = app_id;
    std::string trail_host = host_id;
    if (trail_existed) {
      TAVISCOR_ASSIGN_OR_RETURN(const auto trail, audit_steps::select_trail(c, trail_id));
      if (!trail) return std::unexpected(StoreError::database("audit trail missing after insert"));
      trail_app = trail->app_id;
      trail_host = trail->host_id;
    }
    totals->add(trail_app, trail_host, record.audit_type, record.action, record.timestamp_ms);
  }

  TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_result(c, rows.result_id, record.action, record.threat_level,
                                                      rows.result_meta_json, record.timestamp_ms));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_audit(c, audit_id, trail_id, record.audit_type, rows.result_id,
                                                     record.timestamp_ms, record.timestamp_ms));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_content(c, audit_id, record.input_text, record.output_text,
                                                       std::nullopt, std::nullopt));
  TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_metrics(c, rows.metrics_id, audit_id, std::nullopt,
                                                       std::nullopt, record.total_latency_ms));
  if (record.user_action) {
    TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_feedback(c, rows.feedback_id, audit_id, *record.user_action,
                                                          std::nullopt, record.timestamp_ms));
  }
  if (trail_existed || !batched) {
    TAVISCOR_RETURN_IF_ERROR(
        audit_steps::close_trail(c, trail_id, closing.ended_at, closing.decision, closing.risk_score));
  }
  return audit_id;
}

// A batch's exchanges on a connection whose triggers and foreign key checks
// are off, as write_exchange would write them one after another, but with
// the rows left to `rows` to insert many to a statement, and the lookups
// each exchange makes (its audit id taken, its trail there, earlier audits
// naming a trail the batch creates) made for the whole batch, many keys to
// a statement. Gives the audit ids, in order.
Result<std::vector<Result<std::string>>> stage_exchanges(Connection& c,
                                                         std::span<const RecordActivityAudit> records,
                                                         BatchRegistry& registry, BatchTotals& totals,
                                                         BatchRows& rows) {
  struct Staged {
    std::string app_id;
    std::string host_id;
    std::optional<RecordActivityAudit::Prepared> made;
    std::string audit_id;
    std::string trail_id;
  };
  std::vector<Staged> staged(records.size());
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordActivityAudit& record = records[i];
    Staged& one = staged[i];
    TAVISCOR_ASSIGN_OR_RETURN(one.app_id, registry.upsert(c, "app", record.source_application,
                                                          record.source_application, record.timestamp_ms));
    TAVISCOR_ASSIGN_OR_RETURN(
        one.host_id, registry.upsert(c, "host", record.destination_host, std::nullopt, record.timestamp_ms));
    if (!record.prepared) one.made = prepared_rows(record);
    const RecordActivityAudit::Prepared& prepared = record.prepared ? *record.prepared : *one.made;
    one.audit_id = prepared.audit_id;
    one.trail_id = prepared.trail_id;
    keys.push_back(one.audit_id);
  }

  // An id stored already, or given to an earlier exchange of the batch, is
  // replaced by a fresh one; a trail named after it takes the fresh id too
  // (it would join the earlier exchange's trail).
  std::unordered_set<std::string> taken;
  TAVISCOR_RETURN_IF_ERROR(BatchRows::select_in(c, "SELECT id FROM audits WHERE id IN ", keys,
                                                [&](const Row& row) -> Result<void> {
                                                  TAVISCOR_ASSIGN_OR_RETURN(auto id, row.text("id"));
                                                  taken.insert(std::move(id));
                                                  return {};
                                                }));
  keys.clear();
  for (Staged& one : staged) {
    if (taken.contains(one.audit_id)) {
      const bool trail_from_id = one.trail_id == one.audit_id;
      one.audit_id = new_ulid();
      if (trail_from_id) one.trail_id = one.audit_id;
    }
    taken.insert(one.audit_id);
    keys.push_back(one.trail_id);
  }

  // The trails there already keep their app and host (an audit counts for
  // them) and are closed by the batch's last exchange on them.
  struct Existing {
    std::string app_id;
    std::string host_id;
    std::optional<audit_steps::TrailClosing> closing;
  };
  std::map<std::string, Existing, std::less<>> existing;
  TAVISCOR_RETURN_IF_ERROR(BatchRows::select_in(
      c, "SELECT id, app_id, host_id FROM audit_trails WHERE id IN ", keys,
      [&](const Row& row) -> Result<void> {
        TAVISCOR_ASSIGN_OR_RETURN(auto id, row.text("id"));
        TAVISCOR_ASSIGN_OR_RETURN(auto app_id, row.text("app_id"));
        TAVISCOR_ASSIGN_OR_RETURN(auto host_id, row.text("host_id"));
        existing.emplace(std::move(id), Existing{std::move(app_id), std::move(host_id), {}});
        return {};
      }));
  keys.clear();

  std::vector<Result<std::string>> results;
  results.reserve(records.size());
  std::unordered_map<std::string, std::size_t> created;  // trail id -> its place in `rows`
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordActivityAudit& record = records[i];
    Staged& one = staged[i];
    const audit_steps::TrailClosing closing{.ended_at = record.timestamp_ms,
                                            .decision = record.action,
                                            .risk_score = record.confidence.value_or(0.0)};
    if (const auto there = existing.find(one.trail_id); there != existing.end()) {
      totals.add(there->second.app_id, there->second.host_id, record.audit_type, record.action,
                 record.timestamp_ms);
      there->second.closing = closing;
    } else if (const auto mine = created.find(one.trail_id); mine != created.end()) {
      totals.add(rows.trail_app(mine->second), rows.trail_host(mine->second), record.audit_type,
                 record.action, record.timestamp_ms);
      rows.close_trail(mine->second, closing);
    } else {
      // A new trail is inserted closed already.
      created.emplace(one.trail_id, rows.add_trail(one.trail_id, record.chat_id, one.app_id, one.host_id,
                                                   record.timestamp_ms, closing));
      totals.add(one.app_id, one.host_id, record.audit_type, record.action, record.timestamp_ms);
      keys.push_back(one.trail_id);
    }
    results.emplace_back(one.audit_id);
    rows.add(record, std::move(one.made), std::move(one.audit_id), std::move(one.trail_id));
  }

  // What the trail insert triggers count: audits stored before (only where
  // their foreign key was not enforced) that name a trail the batch creates.
  std::vector<std::string> named;
  TAVISCOR_RETURN_IF_ERROR(BatchRows::select_in(c, "SELECT DISTINCT trail_id FROM audits WHERE trail_id IN ",
                                                keys, [&](const Row& row) -> Result<void> {
                                                  TAVISCOR_ASSIGN_OR_RETURN(auto id, row.text("trail_id"));
                                                  named.push_back(std::move(id));
                                                  return {};
                                                }));
  for (const std::string& trail_id : named) {
    const std::size_t place = created.at(trail_id);
    TAVISCOR_RETURN_IF_ERROR(
        BatchTotals::count_earlier_audits(c, trail_id, rows.trail_app(place), rows.trail_host(place)));
  }
  for (const auto& [trail_id, trail] : existing) {
    if (!trail.closing) continue;
    TAVISCOR_RETURN_IF_ERROR(audit_steps::close_trail(c, trail_id, trail.closing->ended_at,
                                                      trail.closing->decision, trail.closing->risk_score));
  }
  return results;
}

Result<std::string> write_exchange_alone(Connection& c, const RecordActivityAudit& record) {
  // IMMEDIATE: the first statement writes anyway, and taking the write lock
  // up front lets concurrent writers queue on the busy time-out.
  TAVISCOR_ASSIGN_OR_RETURN(auto tx, Transaction::begin(c, TransactionKind::immediate));
  TAVISCOR_ASSIGN_OR_RETURN(std::string audit_id, write_exchange(c, record, TakenAuditId::fresh));
  TAVISCOR_RETURN_IF_ERROR(tx.commit());
  return audit_id;
}

// Every exchange of `records` in one transaction, or nothing of them: none
// when one failed, or the commit did; the error when the transaction could
// not begin.
Result<std::optional<std::vector<Result<std::string>>>> write_batch(
    Connection& c, std::span<const RecordActivityAudit> records, Triggers triggers,
    ForeignKeys foreign_keys) {
  // No savepoint per exchange: each would copy every page it changes to a
  // statement journal first, several times the writes themselves. An
  // exchange fails only when something is wrong (a taken id is handled),
  // so the batch is all or nothing, and a failure is sorted out by the
  // caller.
  TAVISCOR_ASSIGN_OR_RETURN(auto transaction, Transaction::begin(c, TransactionKind::immediate));
  std::vector<Result<std::string>> results;
  results.reserve(records.size());
  BatchRegistry registry;
  BatchTotals totals;
  BatchRows rows;
  using Batch = std::optional<std::vector<Result<std::string>>>;
  if (!BatchTotals::defer(c)) return Batch();
  if (triggers == Triggers::off && foreign_keys == ForeignKeys::off) {
    auto staged = stage_exchanges(c, records, registry, totals, rows);
    if (!staged || !rows.insert(c)) return Batch();
    results = std::move(*staged);
  } else {
    for (const RecordActivityAudit& record : records) {
      auto written = write_exchange(c, record, TakenAuditId::fresh, &registry, &totals, triggers);
      if (!written) return Batch();
      results.push_back(std::move(written));
    }
  }
  if (registry.flush(c) && totals.apply(c) && !c.autocommit() && transaction.commit())
    return Batch(std::move(results));
  return Batch();
}

std::vector<Result<std::string>> write_each_alone(Connection& c,
                                                  std::span<const RecordActivityAudit> records) {
  std::vector<Result<std::string>> results;
  results.reserve(records.size());
  for (const RecordActivityAudit& record : records) results.push_back(write_exchange_alone(c, record));
  return results;
}

}  // namespace

void prepare_activity_audit(RecordActivityAudit& record) {
  record.prepared = prepared_rows(record);
  record.audit_data.reset();
}

Result<void> AuditRepo::record_activity_audit(const RecordActivityAudit& record) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  // IMMEDIATE: the first statement writes anyway, and taking the write lock
  // up front lets concurrent exchanges queue on the busy time-out.
  TAVISCOR_ASSIGN_OR_RETURN(auto tx, Transaction::begin(*connection, TransactionKind::immediate));
  TAVISCOR_RETURN_IF_ERROR(write_exchange(tx.connection(), record, TakenAuditId::fail));
  return tx.commit();
}

std::vector<Result<std::string>> AuditRepo::record_activity_audits(
    std::span<const RecordActivityAudit> records) const {
  return AuditBatchWriter(store_).write(records);
}

Result<Connection*> AuditBatchWriter::batch_connection() {
  if (connection_) return &**connection_;
  TAVISCOR_ASSIGN_OR_RETURN(auto acquired, store_.acquire());
  connection_.emplace(std::move(acquired));
  Connection& c = **connection_;
  // Every statement that may fail half-way (a foreign key, an upsert) first
  // copies each page it changes to a statement journal. SQLite keeps that in
  // a temporary file once one outgrew 64 KiB, a write system call per page,
  // twenty or so per exchange: in memory it costs a copy. Set outside a
  // transaction (it is read when one begins), back to the default on release.
  static_cast<void>(c.execute_script("PRAGMA temp_store = MEMORY"));
  // A batch's commit would checkpoint the log on most batches (SQLite does
  // once the log holds 1000 pages, about one batch), and the checkpoint's
  // flush to disk then holds this writer back for as long as the batch took
  // to write. Its caller checkpoints beside it instead
  // (TaviscorStore::checkpoint_wal); the batches checkpoint themselves only
  // once the log has grown to 64 MiB, which bounds the log when nobody else
  // does. Back to SQLite's default, which every pooled connection keeps, on
  // release.
  constexpr std::int64_t kBatchLogBound = std::int64_t{64} << 20;
  const auto page_size = c.query_required<std::int64_t>(
      "page size", "PRAGMA page_size", [](const Row& row) { return row.integer("page_size"); });
  const std::int64_t bound_pages = page_size && *page_size > 0 ? kBatchLogBound / *page_size : 16384;
  static_cast<void>(c.execute_script("PRAGMA wal_autocheckpoint = " + std::to_string(bound_pages)));
  // The batch counts its audits itself (BatchTotals), and what the other
  // insert triggers of the tables it writes count too: a new trail that
  // audits stored earlier already name (BatchTotals::count_earlier_audits).
  // A new result never has an audit before it (its id is a fresh ULID), and
  // the registry, content, metrics and feedback tables have no triggers.
  // With the connection's triggers off, none of the batch's statements
  // carries a trigger's program or the statement journal a trigger needs.
  // They are back on before anything else runs on the connection; one that
  // cannot be switched back leaves the pool. A trigger added to these tables
  // later must be mirrored here.
  triggers_off_ = c.set_triggers(false).has_value();
  // Nor does any statement of a batch look up the rows its foreign keys
  // name, six index searches an exchange: every row it names is one the
  // exchange has just written or upserted in the same transaction (its
  // registry items, trail and result; the audit for its content, metrics and
  // feedback), and nothing else writes meanwhile. Read when a statement is
  // prepared, so set here, with the triggers, outside a transaction.
  foreign_keys_off_ = c.execute_script("PRAGMA foreign_keys = OFF").has_value();
  return &c;
}

void AuditBatchWriter::release() {
  if (!connection_) return;
  Connection& c = **connection_;
  static_cast<void>(c.execute_script("PRAGMA temp_store = DEFAULT"));
  static_cast<void>(c.execute_script("PRAGMA wal_autocheckpoint = 1000"));
  const bool restored = (!triggers_off_ || c.set_triggers(true)) &&
                        (!foreign_keys_off_ || c.execute_script("PRAGMA foreign_keys = ON"));
  if (!restored) connection_->discard();
  triggers_off_ = false;
  foreign_keys_off_ = false;
  connection_.reset();
}

AuditBatchWriter::~AuditBatchWriter() { release(); }

std::vector<Result<std::string>> AuditBatchWriter::write(std::span<const RecordActivityAudit> records) {
  const auto fail_all = [&](const StoreError& error) {
    return std::vector<Result<std::string>>(records.size(), std::unexpected(error));
  };
  if (records.empty()) return {};
  auto c = batch_connection();
  if (!c) return fail_all(c.error());
  auto batched = write_batch(**c, records, triggers_off_ ? Triggers::off : Triggers::on,
                             foreign_keys_off_ ? ForeignKeys::off : ForeignKeys::on);
  if (batched && *batched) return std::move(**batched);
  // The connection starts afresh for the next batch.
  release();
  if (!batched) return fail_all(batched.error());
  // Nothing of the batch is stored (an exchange failed, or the commit did):
  // each exchange is written again in a transaction of its own, with the
  // triggers that count it, so that only a failing one is lost.
  auto other = store_.acquire();
  if (!other) return fail_all(other.error());
  return write_each_alone(**other, records);
}

Result<AuditTrailRow> AuditRepo::create_trail(std::optional<std::string> id,
                                              std::optional<std::string> chat_id, std::string_view app_id,
                                              std::string_view host_id, std::int64_t created_at) const {
  const std::string trail_id = id_or_fresh(id);
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  TAVISCOR_RETURN_IF_ERROR(audit_steps::insert_trail(st, trail_id, chat_id, app_id, host_id, created_at,
                                                     audit_steps::OnExisting::fail));
  TAVISCOR_ASSIGN_OR_RETURN(auto row, audit_steps::select_trail(st, trail_id));
  if (!row) return std::unexpected(StoreError::database("trail must exist after insert"));
  return std::move(*row);
}

Result<AuditResultRow> AuditRepo::create_result(std::optional<std::string> id, Action action,
                                                ThreatLevel threat_level,
                                                std::optional<nlohmann::json> metadata,
                                                std::int64_t created_at) const {
  const std::string result_id = id_or_fresh(id);
  std::optional<std::string> meta_json;
  if (metadata) meta_json = capped_audit_result_meta_json(std::move(*metadata));
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  TAVISCOR_RETURN_IF_ERROR(
      audit_steps::insert_result(st, result_id, action, threat_level, meta_json, created_at));
  TAVISCOR_ASSIGN_OR_RETURN(auto row, audit_steps::select_result(st, result_id));
  if (!row) return std::unexpected(StoreError::database("result must exist after insert"));
  return std::move(*row);
}

Result<AuditRow> AuditRepo::append_audit(std::optional<std::string> id, std::string_view trail_id,
                                         AuditType audit_type, std::optional<std::string> result_id,
                                         std::int64_t start_ts, std::optional<std::int64_t> end_ts) const {
  const std::string audit_id = id_or_fresh(id);
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  TAVISCOR_RETURN_IF_ERROR(
      audit_steps::insert_audit(st, audit_id, trail_id, audit_type, result_id, start_ts, end_ts));
  TAVISCOR_ASSIGN_OR_RETURN(auto row, audit_steps::select_audit(st, audit_id));
  if (!row) return std::unexpected(StoreError::database("audit must exist after insert"));
  return std::move(*row);
}

Result<AuditContentRow> AuditRepo::upsert_content(std::string_view audit_id,
                                                  std::optional<std::string> input_text,
                                                  std::optional<std::string> output_text,
                                                  std::optional<nlohmann::json> input_meta,
                                                  std::optional<nlohmann::json> output_meta) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_content(st, audit_id, input_text, output_text,
                                                       compact(input_meta), compact(output_meta)));
  TAVISCOR_ASSIGN_OR_RETURN(auto row, audit_steps::select_content(st, audit_id));
  if (!row) return std::unexpected(StoreError::database("audit content not found after upsert"));
  return std::move(*row);
}

Result<MetricRow> AuditRepo::record_metrics(std::optional<std::string> id, std::string_view audit_id,
                                            std::optional<std::int64_t> detection_latency_ms,
                                            std::optional<std::int64_t> model_latency_ms,
                                            std::optional<std::int64_t> total_latency_ms) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_metrics(st, id_or_fresh(id), audit_id, detection_latency_ms,
                                                       model_latency_ms, total_latency_ms));
  TAVISCOR_ASSIGN_OR_RETURN(auto row, audit_steps::select_metrics(st, audit_id));
  if (!row) return std::unexpected(StoreError::database("metrics not found after upsert"));
  return std::move(*row);
}

Result<FeedbackRow> AuditRepo::upsert_feedback(std::optional<std::string> id, std::string_view audit_id,
                                               std::string_view user_action,
                                               std::optional<std::string> correct_label,
                                               std::int64_t created_at) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  TAVISCOR_RETURN_IF_ERROR(
      audit_steps::upsert_feedback(st, id_or_fresh(id), audit_id, user_action, correct_label, created_at));
  TAVISCOR_ASSIGN_OR_RETURN(auto row, audit_steps::select_feedback(st, audit_id));
  if (!row) return std::unexpected(StoreError::database("feedback not found after upsert"));
  return std::move(*row);
}

Result<void> AuditRepo::backfill_feedback_if_present(std::string_view audit_id,
                                                     const std::optional<std::string>& user_decision,
                                                     std::int64_t created_at) const {
  if (!user_decision || !parse_feedback_user_action(*user_decision)) return {};
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  return audit_steps::backfill_feedback(st, audit_id, user_decision, created_at);
}

Result<std::optional<AuditRow>> AuditRepo::get_audit(std::string_view id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  return audit_steps::select_audit(st, id);
}

Result<std::optional<AuditTrailRow>> AuditRepo::get_trail(std::string_view id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  return audit_steps::select_trail(st, id);
}

Result<std::optional<AuditResultRow>> AuditRepo::get_result(std::string_view id) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  return audit_steps::select_result(st, id);
}

Result<std::optional<std::string>> AuditRepo::get_registry_key(std::string_view id,
                                                               std::string_view kind) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  return st.query_optional<std::string>(
      "SELECT key FROM registries WHERE id = ? AND kind = ?", [](const Row& row) { return row.text("key"); },
      id, kind);
}

Result<RegistryRow> AuditRepo::upsert_registry(std::string_view kind, std::string_view key,
                                               std::optional<std::string> display_name,
                                               std::optional<std::string> metadata_json,
                                               std::int64_t now) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  TAVISCOR_RETURN_IF_ERROR(audit_steps::upsert_registry(st, kind, key, display_name, metadata_json, now));
  return audit_steps::select_registry_by_key(st, key);
}

Result<std::string> AuditRepo::upsert_registry_in_tx(Transaction& tx, std::string_view kind,
                                                     std::string_view key,
                                                     std::optional<std::string> display_name,
                                                     std::optional<std::string> metadata_json,
                                                     std::int64_t now) {
  return audit_steps::upsert_registry(tx.connection(), kind, key, display_name, metadata_json, now);
}

Result<DashboardKpis> AuditRepo::dashboard_kpis() const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  Connection& st = *connection;
  DashboardKpis kpis;
  TAVISCOR_ASSIGN_OR_RETURN(kpis.total, count(st, "SELECT COUNT(*) AS n FROM audits"));
  TAVISCOR_ASSIGN_OR_RETURN(
      const std::int64_t blocked_audits,
      count(st,
            "SELECT COUNT(*) AS n FROM audits a JOIN audit_results r ON r.id = a.result_id "
            "WHERE r.action = 'block'"));
  TAVISCOR_ASSIGN_OR_RETURN(
      const std::int64_t blocked_actions,
      count(st, "SELECT COUNT(*) AS n FROM policy_action_history WHERE decision = 'block'"));
  kpis.blocked = blocked_audits + blocked_actions;
  return kpis;
}

}  // namespace taviscor::store
