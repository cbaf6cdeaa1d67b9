// The write side of live monitoring: one monitoring event becomes registry
// items, a flow row, an event row, a signal and, for a policy action, a
// history row.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "live_internal.hpp"
#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/json_members.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/store/ids.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::store {
namespace {

using live::member;

// A static object lets ingest_entry bind a reference to either the message's own context or this
// one, with no copy and no temporary that could dangle.
const nlohmann::json& empty_object() {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return kEmpty;
}

// Blank text and values of another type count as unset, so that first_of moves on to the next
// candidate instead of settling on an empty name.
std::optional<std::string> trimmed_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = common::trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text = common::trim(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// The first candidate that is set.
std::optional<std::string> first_of(std::initializer_list<std::optional<std::string>> candidates) {
  // Order is priority: the earliest set candidate wins, even when later ones differ from it.
  for (const auto& candidate : candidates) {
    if (candidate) return candidate;
  }
  return std::nullopt;
}

// A text of at least one character, as it stands.
std::optional<std::string> nonempty_text(const nlohmann::json* value) {
  // Unlike trimmed_text, this keeps surrounding spaces and accepts a text made only of them.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A JSON integer (no fraction or exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> int64_member(const nlohmann::json* object, std::string_view name) {
  const nlohmann::json* value = object ? member(*object, name) : nullptr;
  if (value == nullptr) return std::nullopt;
  // The unsigned case must come first, because is_number_integer() is also true for unsigned
  // values. 9223372036854775808, one above the signed maximum, gives nullopt here instead of
  // wrapping to a negative number.
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// A missing member and a JSON null both become the text "null", so the column receives JSON text
// in either case.
std::string compact_or_null(const nlohmann::json* value) {
  return value ? common::canonical_json_string(*value) : std::string("null");
}

// The larger score; a missing or NaN one gives way to the other.
std::optional<double> higher_score(std::optional<double> stored, std::optional<double> incoming) {
  // NaN has to be ruled out before std::max, whose comparisons with NaN are all false and would
  // make the result depend on argument order. With 0.8 stored, an incoming NaN or missing score
  // leaves 0.8; with neither usable, the incoming value is passed on as it is.
  const auto usable = [](const std::optional<double>& v) { return v && !std::isnan(*v); };
  if (!usable(stored)) return incoming;
  if (!usable(incoming)) return stored;
  return std::max(*stored, *incoming);
}

// Only the presence of a row matters, so the reader ignores its columns and returns a constant.
Result<bool> row_exists(Connection& connection, std::string_view sql, const auto& param) {
  TAVISCOR_ASSIGN_OR_RETURN(const auto found,
                            connection.query_optional<std::int64_t>(
                                sql, [](const Row&) { return Result<std::int64_t>(1); }, param));
  return found.has_value();
}

const std::string& registry_by_key_sql() {
  static const std::string sql = "SELECT " + select_list<RegistryRow>() + " FROM registries WHERE key = ?1";
  return sql;
}

const std::string& flow_by_external_id_sql() {
  static const std::string sql =
      "SELECT " + select_list<LiveMonitoringRow>() + " FROM live_monitoring WHERE external_flow_id = ?1";
  return sql;
}

const std::string& signal_by_legacy_row_sql() {
  static const std::string sql =
      "SELECT " + select_list<SignalRow>() + " FROM signals WHERE legacy_row_id = ?1";
  return sql;
}

// Signals of one flow can share a millisecond, so rowid breaks the tie between equal created_at
// values.
const std::string& newest_signal_of_flow_sql() {
  static const std::string sql =
      "SELECT " + select_list<SignalRow>() +
      " FROM signals WHERE live_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1";
  return sql;
}

// Inserts or refreshes the item with this key and returns the row as stored. The key alone decides
// the conflict, so `kind` follows the latest call, while a display name or metadata passed as null
// leaves the stored one in place.
Result<RegistryRow> upsert_registry_on(Connection& connection, std::string_view kind, std::string_view key,
                                       const std::optional<std::string>& display_name,
                                       const std::optional<std::string>& metadata_json, std::int64_t now) {
  // ?6 fills both times on insert. On conflict only updated_at moves, so created_at keeps the time
  // of the first write, and the new ULID is dropped in favour of the existing id.
  TAVISCOR_RETURN_IF_ERROR(connection.execute(
      "INSERT INTO registries (id, kind, key, display_name, description, vendor, category, metadata_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, NULL, NULL, ?5, ?6, ?6) "
      "ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, "
      "display_name = COALESCE(excluded.display_name, registries.display_name), "
      "metadata_json = COALESCE(excluded.metadata_json, registries.metadata_json), "
      "updated_at = excluded.updated_at",
      new_ulid(), kind, key, display_name, metadata_json, now));
  // Reading back by key is what yields the right id: after a conflict the row still has its old
  // one, and callers use it as app_id or host_id.
  return connection.query_required<RegistryRow>("registry item after the write", registry_by_key_sql(),
                                                read_row<RegistryRow>, key);
}

// Creates or updates the single row of a flow, found by its external flow id. The stored row is
// read first because the merge compares signal levels and scores in C++, with rules the SQL
// statement does not hold.
Result<LiveMonitoringRow> upsert_live_monitoring_on(Connection& connection, const LiveFlowUpdate& update) {
  const std::string& by_flow = flow_by_external_id_sql();
  TAVISCOR_ASSIGN_OR_RETURN(auto stored, connection.query_optional<LiveMonitoringRow>(
                                             by_flow, read_row<LiveMonitoringRow>, update.flow_id));
  const std::string_view phase = signal_traits(update.signal_type).phase;
  const std::string_view status = map_status(update.signal_type, update.score);
  if (!stored) {
    TAVISCOR_RETURN_IF_ERROR(connection.execute(
        "INSERT INTO live_monitoring (id, trail_id, external_flow_id, chat_id, app_id, host_id, path, phase, "
        "status, current_signal, highest_risk_score, updated_at) "
        "VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        new_ulid(), update.flow_id, update.chat_id, update.app_id, update.host_id, update.path, phase, status,
        update.signal_type, update.score, update.updated_at));
  } else {
    // A weaker signal never replaces a stronger one as the flow's current
    // signal; phase and status always follow the newest event.
    const std::string& current = signal_level(update.signal_type) < signal_level(stored->current_signal)
                                     ? stored->current_signal
                                     : update.signal_type;
    // Example: full_extraction_signal with 0.8 is stored and host_signal with 0.3 arrives. Level 2
    // is below 4, so current_signal and 0.8 stay, yet phase becomes "detecting" and status
    // "running". On equal levels the newer signal takes over. A missing chat_id or path keeps the
    // stored one, whereas app_id and host_id are always replaced.
    TAVISCOR_RETURN_IF_ERROR(connection.execute(
        "UPDATE live_monitoring SET chat_id = ?1, app_id = ?2, host_id = ?3, path = ?4, phase = ?5, status = "
        "?6, "
        "current_signal = ?7, highest_risk_score = ?8, updated_at = ?9 WHERE id = ?10",
        update.chat_id ? update.chat_id : stored->chat_id, update.app_id, update.host_id,
        update.path ? update.path : stored->path, phase, status, current,
        higher_score(stored->highest_risk_score, update.score), update.updated_at, stored->id));
  }
  return connection.query_required<LiveMonitoringRow>("live flow after the write", by_flow,
                                                      read_row<LiveMonitoringRow>, update.flow_id);
}

// Stores the signal belonging to one event. With a legacy row id, a second call updates the
// earlier signal. Without one, every call adds a row, because SQLite treats NULLs in a unique
// index as distinct and so finds no conflict.
Result<SignalRow> upsert_signal_on(Connection& connection, std::string_view live_id,
                                   std::optional<std::int64_t> legacy_row_id, std::string_view signal_type,
                                   std::optional<double> score, std::int64_t created_at,
                                   const nlohmann::json& data) {
  const SignalTraits& traits = signal_traits(signal_type);
  const nlohmann::json* analysis = member(data, "analysis");
  common::JsonWriter meta;
  meta.begin_object().key("analysis");
  // An absent analysis is written as null, so meta_json has both keys for every signal.
  if (analysis) {
    meta.value(*analysis);
  } else {
    meta.null();
  }
  meta.key("signal_type").string(signal_type).end_object();

  // `triggered` depends on the signal's level and not on its score: host_signal with 0.1 stores 1,
  // pipeline_error with 0.9 stores 0. The update leaves live_id alone, so a repeated legacy row
  // stays with the flow it was first stored under.
  TAVISCOR_RETURN_IF_ERROR(connection.execute(
      "INSERT INTO signals (id, audit_id, live_id, legacy_row_id, detector, gate, score, triggered, "
      "created_at, meta_json) VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT (legacy_row_id) DO UPDATE SET detector = excluded.detector, gate = excluded.gate, "
      "score = excluded.score, triggered = excluded.triggered, created_at = excluded.created_at, "
      "meta_json = excluded.meta_json",
      new_ulid(), live_id, legacy_row_id, traits.detector, traits.gate, score,
      std::int64_t{traits.level > 0 ? 1 : 0}, created_at, meta.text()));
  // After a conflict the row keeps its earlier id, so the lookup goes by legacy_row_id and not by
  // the ULID generated above.
  if (legacy_row_id) {
    return connection.query_required<SignalRow>("signal after the write", signal_by_legacy_row_sql(),
                                                read_row<SignalRow>, *legacy_row_id);
  }
  return connection.query_required<SignalRow>("signal after the write", newest_signal_of_flow_sql(),
                                              read_row<SignalRow>, live_id);
}

// The history row of a policy action event; nothing when the event carries
// no complete "policy" object.
Result<void> record_policy_action(Connection& connection, const MonitoringEntry& entry,
                                  const nlohmann::json& data) {
  const nlohmann::json* policy = member(data, "policy");
  if (policy == nullptr || !policy->is_object()) return {};
  const auto decision = nonempty_text(member(*policy, "decision"));
  const auto item_type = nonempty_text(member(*policy, "item_type"));
  const auto identifier = nonempty_text(member(*policy, "identifier"));
  // Returning success here matters: an error would make ingest_entry roll back the whole event,
  // while an incomplete policy should cost only the history row.
  if (!decision || !item_type || !identifier) return {};
  // The snapshot is optional. Without it match_json becomes the text "null" and policy_created_at
  // stays unset.
  const nlohmann::json* snapshot = member(*policy, "snapshot");
  // The history row takes the event's own id, which ties it to its live_events row.
  return connection.execute(
      "INSERT OR REPLACE INTO policy_action_history (id, flow_id, decision, item_type, identifier, "
      "request_kind, app_key, host_key, effect, match_json, policy_created_at, context_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      entry.id, entry.flow_id, *decision, *item_type, *identifier,
      common::text_member(snapshot, "request_kind"), common::text_member(snapshot, "app"),
      common::text_member(snapshot, "host"), common::text_member(snapshot, "effect"),
      compact_or_null(snapshot ? member(*snapshot, "match_json") : nullptr),
      int64_member(snapshot, "policy_created_at"), compact_or_null(member(data, "context")), entry.timestamp);
}

// The unit of one event's writes: its own BEGIN IMMEDIATE transaction, or a
// savepoint inside a transaction the caller holds. Rolled back unless
// committed.
class EventScope {
 public:
  // The savepoint kind expects a transaction already open on this connection. A scope without a
  // Transaction object is how the other methods recognise that kind.
  [[nodiscard]] static Result<EventScope> open(Connection& connection, live::EventScopeKind kind) {
    if (kind == live::EventScopeKind::savepoint) {
      TAVISCOR_RETURN_IF_ERROR(connection.execute("SAVEPOINT live_event"));
      return EventScope(connection, std::nullopt);
    }
    TAVISCOR_ASSIGN_OR_RETURN(auto transaction, Transaction::begin(connection, TransactionKind::immediate));
    return EventScope(connection, std::move(transaction));
  }
  // Clearing open_ in the source is essential: its destructor would otherwise roll back the
  // savepoint that the new scope still relies on.
  EventScope(EventScope&& other) noexcept
      : connection_(other.connection_),
        transaction_(std::move(other.transaction_)),
        open_(std::exchange(other.open_, false)) {}
  EventScope& operator=(EventScope&&) = delete;
  ~EventScope() {
    // ROLLBACK TO undoes the writes but leaves the savepoint on SQLite's stack, so RELEASE must
    // follow to remove it. An own transaction needs nothing here, since its Transaction member
    // does the rollback.
    if (open_ && !transaction_) {
      static_cast<void>(connection_->execute_script("ROLLBACK TO live_event; RELEASE live_event"));
    }
  }

  // For a savepoint this only merges the writes into the enclosing transaction; they become
  // permanent when that one commits, and are lost if it rolls back.
  [[nodiscard]] Result<void> commit() {
    if (transaction_) {
      open_ = false;
      return transaction_->commit();
    }
    auto released = connection_->execute("RELEASE live_event");
    if (released) open_ = false;  // else the destructor rolls the savepoint back
    return released;
  }

 private:
  EventScope(Connection& connection, std::optional<Transaction> transaction)
      : connection_(&connection), transaction_(std::move(transaction)) {}

  // Borrowed, not owned: the connection must outlive the scope, because the destructor may still
  // run SQL on it.
  Connection* connection_;
  std::optional<Transaction> transaction_;  // rolls itself back unless committed
  bool open_ = true;
};

void log_skip(std::string_view missing, std::string_view flow_id) {
  fmt::print(stderr, "[LiveRepo] Skipping live ingest without resolved {} for flow_id={}\n", missing,
             live::printable(flow_id));
}

}  // namespace

namespace live {

// Stores one event and all that follows from it. True means it was newly stored, false that it was
// skipped for want of a host or app or was already there, and an error that none of its writes
// remain. Unreadable JSON is treated as {}, which has no host, so such an event is skipped.
Result<bool> ingest_entry(Connection& connection, const MonitoringEntry& entry, EventScopeKind scope_kind) {
  const nlohmann::json data = live::parse_monitoring_json(entry.data_json).value_or(nlohmann::json::object());
  const nlohmann::json* context_member = member(data, "context");
  // `context` may refer into `data`, so `data` has to stay alive and unchanged for the rest of the
  // function.
  const nlohmann::json& context =
      context_member && context_member->is_object() ? *context_member : empty_object();

  // The nested context is asked first. For {"context":{"host":" "},"host":"h1"} the blank text
  // trims to nothing and "h1" is used.
  const auto host =
      first_of({trimmed_text(member(context, "host")), trimmed_text(member(data, "destination_host")),
                trimmed_text(member(data, "host"))});
  if (!host) {
    log_skip("host", entry.flow_id);
    return false;
  }
  const auto path = common::text_member(&context, "path");
  // Here the entry's own field outranks the message. A missing chat_id is no reason to skip the
  // event, unlike a missing host or app.
  const auto chat_id = first_of({trimmed_text(entry.chat_id), trimmed_text(member(data, "chat_id")),
                                 trimmed_text(member(context, "chat_id"))});
  const auto app =
      first_of({trimmed_text(entry.app_name), trimmed_text(member(data, "app_name")),
                trimmed_text(member(context, "app_id")), trimmed_text(member(data, "source_application"))});
  if (!app) {
    log_skip("app", entry.flow_id);
    return false;
  }
  std::optional<double> score;
  const nlohmann::json* analysis = member(data, "analysis");
  // Only a JSON number is taken as a score, so 1 gives 1.0 but "0.9" leaves it unset, and the
  // status then comes from the signal table alone.
  if (const nlohmann::json* value = analysis ? member(*analysis, "score") : nullptr;
      value && value->is_number()) {
    score = value->get<double>();
  }

  // The writes of one event commit together: a failure leaves no flow
  // without its event or event without its signal, and an interrupted
  // legacy import resumes exactly after the last row it stored.
  TAVISCOR_ASSIGN_OR_RETURN(auto scope, EventScope::open(connection, scope_kind));
  // The check sits inside the scope on purpose: the immediate transaction already holds SQLite's
  // write lock, so no other connection can insert the same id between this query and the insert
  // below.
  TAVISCOR_ASSIGN_OR_RETURN(const bool known_id,
                            row_exists(connection, "SELECT 1 FROM live_events WHERE id = ?1", entry.id));
  if (known_id) return false;
  // legacy_monitoring_entry makes a new id on each call, so the id check cannot recognise a legacy
  // row imported before; its legacy_row_id can.
  if (entry.legacy_row_id) {
    TAVISCOR_ASSIGN_OR_RETURN(
        const bool known_row,
        row_exists(connection, "SELECT 1 FROM live_events WHERE legacy_row_id = ?1", *entry.legacy_row_id));
    if (known_row) return false;
  }

  // The app's key doubles as its display name. The host is passed without one, which keeps a name
  // already stored for it.
  TAVISCOR_ASSIGN_OR_RETURN(const auto app_item,
                            upsert_registry_on(connection, "app", *app, app, std::nullopt, entry.timestamp));
  TAVISCOR_ASSIGN_OR_RETURN(const auto host_item, upsert_registry_on(connection, "host", *host, std::nullopt,
                                                                     std::nullopt, entry.timestamp));
  const LiveFlowUpdate update{
      .flow_id = entry.flow_id,
      .chat_id = chat_id,
      .app_id = app_item.id,
      .host_id = host_item.id,
      .signal_type = entry.signal_type,
      .score = score,
      .updated_at = entry.timestamp,
      .path = path,
  };
  // The flow must be written before the event and the signal, as both store its id in live_id.
  TAVISCOR_ASSIGN_OR_RETURN(const auto flow, upsert_live_monitoring_on(connection, update));
  // The message is stored exactly as received, even though event_type is derived from the parsed
  // copy.
  TAVISCOR_RETURN_IF_ERROR(connection.execute(
      "INSERT INTO live_events (id, live_id, legacy_row_id, event_type, signal_type, timestamp, data_json, "
      "latency_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      entry.id, flow.id, entry.legacy_row_id, map_event_type(entry.signal_type, data), entry.signal_type,
      entry.timestamp, entry.data_json, entry.latency_ms));
  if (entry.signal_type == "policy_action_signal") {
    TAVISCOR_RETURN_IF_ERROR(record_policy_action(connection, entry, data));
  }
  // The returned row is not needed, but the macro still is: a failed signal write has to leave the
  // function before the commit.
  TAVISCOR_ASSIGN_OR_RETURN(
      const auto signal, upsert_signal_on(connection, flow.id, entry.legacy_row_id, entry.signal_type, score,
                                          entry.timestamp, data));
  static_cast<void>(signal);
  // Every return above this line after the scope was opened, whether an error or a duplicate,
  // leaves the rollback to the scope's destructor.
  TAVISCOR_RETURN_IF_ERROR(scope.commit());
  return true;
}

// Carries a legacy row into the form that live events use. A blank signal type becomes "unknown",
// which no table lists, so it gets level 0 and the fallback traits.
MonitoringEntry legacy_monitoring_entry(const LegacyMonitoringLogRow& row) {
  return MonitoringEntry{
      .id = new_ulid(),
      .legacy_row_id = row.id,
      .flow_id = row.flow_id,
      .signal_type = common::trim_view(row.signal_type).empty() ? std::string("unknown") : row.signal_type,
      .timestamp = row.timestamp_ms,
      .latency_ms = row.latency,
      .data_json = row.data,
      .app_name = row.app_name,
      .chat_id = row.chat_id,
  };
}

}  // namespace live

Result<bool> LiveRepo::ingest_monitoring_entry(const MonitoringEntry& entry) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  return live::ingest_entry(*connection, entry, live::EventScopeKind::own_transaction);
}

namespace {

// Stores `entries` in order, each in its own scope of `scope_kind`, with the
// prune before them (tried again before the next entry while it fails).
// Inside a batch transaction it stops early, with fewer results than
// entries, when an entry's failure took the whole transaction with it.
std::vector<Result<bool>> ingest_in_order(Connection& connection, std::span<const MonitoringEntry> entries,
                                          std::int64_t prune_cutoff, live::EventScopeKind scope_kind) {
  // results[i] belongs to entries[i], so each pass through the loop must add exactly one result.
  std::vector<Result<bool>> results;
  results.reserve(entries.size());
  // One prune serves the whole batch: the cut-off moves by milliseconds
  // between its entries, and a prune per entry would walk five minutes of
  // live data once per message.
  bool pruned = false;
  for (const MonitoringEntry& entry : entries) {
    if (!pruned) {
      // While the prune fails, the current entry receives its error and is not stored. With three
      // entries and a single prune failure, the results are an error followed by the outcomes of
      // the second and third.
      if (auto prune = live::prune_expired_on(connection, prune_cutoff); !prune) {
        results.emplace_back(std::unexpected(std::move(prune).error()));
      } else {
        pruned = true;
        results.push_back(live::ingest_entry(connection, entry, scope_kind));
      }
    } else {
      results.push_back(live::ingest_entry(connection, entry, scope_kind));
    }
    // Some errors (a full disk, an interrupted statement) roll back the
    // whole transaction, not just the savepoint: what follows would run in
    // autocommit mode, outside the batch.
    if (scope_kind == live::EventScopeKind::savepoint && connection.autocommit()) break;
  }
  return results;
}

}  // namespace

// Tries all entries in one transaction first and falls back to one transaction per entry. The
// caller gets one result per entry, in order, on either path. An entry that fails alone does not
// trigger the fallback: its savepoint is undone and the others still commit.
std::vector<Result<bool>> LiveRepo::ingest_monitoring_batch(std::span<const MonitoringEntry> entries,
                                                            std::int64_t prune_cutoff) const {
  // Without a connection or a transaction no entry can be tried, so each one reports the same
  // error.
  const auto fail_all = [&](const StoreError& error) {
    return std::vector<Result<bool>>(entries.size(), std::unexpected(error));
  };
  if (entries.empty()) return {};
  auto connection = store_.acquire();
  if (!connection) return fail_all(connection.error());
  {
    // The inner block ends the batch transaction before the fallback starts. SQLite does not nest
    // BEGIN, so the per-entry transactions could not open on this connection while it was still
    // active.
    auto transaction = Transaction::begin(**connection, TransactionKind::immediate);
    if (!transaction) return fail_all(transaction.error());
    auto results = ingest_in_order(**connection, entries, prune_cutoff, live::EventScopeKind::savepoint);
    // The size test catches a batch cut short. The autocommit test is needed as well, because a
    // failure on the last entry can end the transaction while the counts still match. Only then is
    // the commit tried, and its failure also leads to the fallback, which prunes again since the
    // first prune was rolled back.
    if (results.size() == entries.size() && !(**connection).autocommit() && transaction->commit())
      return results;
  }
  // The batch did not commit: one entry's writes failed only at the commit
  // (a deferred constraint), or an entry's failure rolled the whole
  // transaction back. Nothing of it is stored, so each entry is written
  // again in a transaction of its own, and only a failing entry is lost.
  return ingest_in_order(**connection, entries, prune_cutoff, live::EventScopeKind::own_transaction);
}

// Can be repeated for the same row: the second call finds the stored legacy_row_id and returns
// false.
Result<bool> LiveRepo::import_legacy_monitoring_log(const LegacyMonitoringLogRow& row) const {
  return ingest_monitoring_entry(live::legacy_monitoring_entry(row));
}

Result<RegistryRow> LiveRepo::upsert_registry(std::string_view kind, std::string_view key,
                                              const std::optional<std::string>& display_name,
                                              const std::optional<std::string>& metadata_json,
                                              std::int64_t now) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  return upsert_registry_on(*connection, kind, key, display_name, metadata_json, now);
}

Result<LiveMonitoringRow> LiveRepo::upsert_live_monitoring(const LiveFlowUpdate& update) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  return upsert_live_monitoring_on(*connection, update);
}

// Of `data` only the "analysis" member is used, and it goes into meta_json; the score is taken
// from the argument and not looked up there.
Result<SignalRow> LiveRepo::upsert_signal(std::string_view live_id, std::optional<std::int64_t> legacy_row_id,
                                          std::string_view signal_type, std::optional<double> score,
                                          std::int64_t created_at, const nlohmann::json& data) const {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store_.acquire());
  return upsert_signal_on(*connection, live_id, legacy_row_id, signal_type, score, created_at, data);
}

}  // namespace taviscor::store
