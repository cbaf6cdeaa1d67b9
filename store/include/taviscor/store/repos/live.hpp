#pragma once

// Live monitoring: passive records of AI traffic flows.
//
// One `live_monitoring` row per external flow, one `live_events` row and one
// `signals` row per monitoring event, a `policy_action_history` row per
// policy action event, and the `registries` items of each flow's app and
// host. Live rows are short-lived: callers remove everything older than five
// minutes (`prune_expired`) before they read or write.
//
// `LiveRepo` is a handle over the store's pool and keeps no state; copies
// may be used from any thread. Every call blocks on the database: run it on
// a blocking pool.
//
// The classification functions below are pure, table-driven and
// thread-safe. Signal names are matched exactly (case-sensitive, untrimmed).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/store/error.hpp"
#include "taviscor/store/maintenance.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/opening.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

// What the signal table fixes for one signal name.
struct SignalTraits {
  std::string_view name;        // empty for the row of every name not listed
  std::uint8_t level;           // a signal "triggers" when its level is above 0
  std::string_view phase;       // "detecting", "analyzing" or "done"
  std::string_view status;      // the status when no score decides
  bool score_decides;           // false only for "pipeline_error"
  std::string_view event_type;  // the event type without a tool call
  std::string_view detector;
  std::string_view gate;
};

// The row of `signal_type`, or the row of every other name.
[[nodiscard]] const SignalTraits& signal_traits(std::string_view signal_type);

// 1 "insufficient_host_signal", 2 "host_signal", 3 "auxiliary_ai_signal" and
// "insufficient_data_extraction_signal", 4 "mcp_extraction_signal" and
// "full_extraction_signal", 5 "policy_action_signal", else 0.
[[nodiscard]] std::uint8_t signal_level(std::string_view signal_type);

// "running" or "flagged": "pipeline_error" is always "running"; a score of at
// least 0.5 (NaN is no score) is "flagged"; otherwise the signal's own status.
[[nodiscard]] std::string_view map_status(std::string_view signal_type, std::optional<double> score);

// "tool" when `data` is an object whose "analysis" object has "has_tool_call"
// JSON true; otherwise the signal's event type ("detection", "error",
// "policy", "mcp", "response" or "extraction").
[[nodiscard]] std::string_view map_event_type(std::string_view signal_type, const nlohmann::json& data);

// Fills a stored event's JSON with its flow's values where it lacks them. A
// member counts as present when it is a non-empty text other than "unknown"
// in any ASCII case. Not an object: returned unchanged. Otherwise, in order:
// the top-level "chat_id" and the "context" object's "chat_id" (a missing
// "context" is created; one that is not an object is left alone), the
// top-level "app_name", and the context's "host".
[[nodiscard]] nlohmann::json inject_monitoring_metadata(nlohmann::json data,
                                                        const std::optional<std::string>& chat_id,
                                                        const std::optional<std::string>& app_name,
                                                        const std::optional<std::string>& host);

// The monitoring log's rank of a signal name, used by the latest-per-flow
// query and for the minimum: 1 "insufficient_host_signal", 2 "host_signal",
// 3 "insufficient_data_extraction_signal", 4 "full_extraction_signal" and
// "mcp_extraction_signal", 5 "policy_action_signal", else 0 (also
// "auxiliary_ai_signal"). `plain_monitoring_rank` is the same except that
// "policy_action_signal" ranks 0.
[[nodiscard]] int monitoring_rank(std::string_view signal_type);
[[nodiscard]] int plain_monitoring_rank(std::string_view signal_type);

// One monitoring event, as the monitoring writer or the legacy import hands
// it over.
struct MonitoringEntry {
  std::string id;                             // the event's id (also of its policy action row)
  std::optional<std::int64_t> legacy_row_id;  // the older table's row id; none for live traffic
  std::string flow_id;                        // matched against live_monitoring.external_flow_id
  std::string signal_type;
  std::int64_t timestamp = 0;  // Unix ms
  std::optional<double> latency_ms;
  std::string data_json;  // the whole message as JSON text, stored as given
  std::optional<std::string> app_name;
  std::optional<std::string> chat_id;
};

// The values `upsert_live_monitoring` writes for one flow.
struct LiveFlowUpdate {
  std::string flow_id;
  std::optional<std::string> chat_id;
  std::string app_id;  // registry item ids
  std::string host_id;
  std::string signal_type;
  std::optional<double> score;
  std::int64_t updated_at = 0;
  std::optional<std::string> path;
};

struct MonitoringStats {
  std::int64_t monitored_flows = 0;    // flows updated after `since`
  double avg_latency = 0.0;            // over events after `since` with a latency; 0.0 when none
  std::int64_t ai_flows_detected = 0;  // flows with a "full_extraction_signal" event after `since`
};

// One row of the conversations export's query.
struct ConversationLogRow {
  std::string chat_id;
  std::int64_t timestamp = 0;
  std::string data_json;
  std::string app_name;
  std::string host_url;
};
template <>
struct RowColumns<ConversationLogRow> {
  static constexpr std::tuple columns{
      Column{"chat_id", &ConversationLogRow::chat_id},
      Column{"timestamp", &ConversationLogRow::timestamp},
      Column{"data_json", &ConversationLogRow::data_json},
      Column{"app_name", &ConversationLogRow::app_name},
      Column{"host_url", &ConversationLogRow::host_url},
  };
};
// Reads the columns chat_id, timestamp, data_json, app_name and host_url.
inline constexpr auto& read_conversation_log_row = read_row<ConversationLogRow>;

struct LegacyMonitoringLogJson {
  std::string chat_id;
  std::int64_t timestamp = 0;
  nlohmann::json value;  // the event's JSON with its flow's values filled in
};

// The monitoring-log object of one export row; none when its data_json is
// not JSON (the export leaves such a row out).
[[nodiscard]] std::optional<LegacyMonitoringLogJson> legacy_monitoring_log_json(
    const ConversationLogRow& row);

class LiveRepo {
 public:
  explicit LiveRepo(TaviscorStore store) : store_(std::move(store)) {}

  // Stores one monitoring event: the app and host registry items, the flow,
  // the event, a policy action row for a "policy_action_signal" carrying a
  // complete "policy" object, and the signal. True when stored; false, with
  // nothing written, when no host or no app resolves (a line on standard
  // error says which) or when the event id or legacy row id is stored
  // already. The writes of one event commit together: a failure is
  // StoreError::Database and leaves none of them.
  [[nodiscard]] Result<bool> ingest_monitoring_entry(const MonitoringEntry& entry) const;

  // Stores `entries` in arrival order in one transaction, each under a
  // savepoint of its own, so one failing entry leaves nothing of itself and
  // fails alone. Before them, the live data older than `prune_cutoff` is
  // removed (as `prune_expired`); a failing prune is tried again before the
  // next entry, and each entry met while it fails is not stored and gets
  // the prune's error. One result per entry, as `ingest_monitoring_entry`
  // gives it. When the batch cannot commit (or an entry's failure rolls the
  // whole transaction back), each entry is written again in a transaction of
  // its own, so that only a failing entry is lost; when the transaction
  // cannot begin (the database is busy), every entry gets that error.
  [[nodiscard]] std::vector<Result<bool>> ingest_monitoring_batch(std::span<const MonitoringEntry> entries,
                                                                  std::int64_t prune_cutoff) const;

  // The ingest of one row of the older monitoring table: a fresh id, the
  // row's values, and "unknown" for a signal type that is blank.
  [[nodiscard]] Result<bool> import_legacy_monitoring_log(const LegacyMonitoringLogRow& row) const;

  // Inserts the registry item `key`, or on a key that exists (of any kind)
  // sets its kind and updated_at, and its display name and metadata when
  // given. Returns the item as stored.
  [[nodiscard]] Result<RegistryRow> upsert_registry(std::string_view kind, std::string_view key,
                                                    const std::optional<std::string>& display_name,
                                                    const std::optional<std::string>& metadata_json,
                                                    std::int64_t now) const;

  // Inserts or updates the flow's row and returns it as stored. An update
  // keeps the stored chat id and path when none is given and the stronger
  // current signal, takes the higher score, and overwrites the rest.
  [[nodiscard]] Result<LiveMonitoringRow> upsert_live_monitoring(const LiveFlowUpdate& update) const;

  // Inserts a signal of the live flow (a row of the same legacy row id is
  // updated instead) and returns the row of that legacy id, or without one
  // the flow's newest signal.
  [[nodiscard]] Result<SignalRow> upsert_signal(std::string_view live_id,
                                                std::optional<std::int64_t> legacy_row_id,
                                                std::string_view signal_type, std::optional<double> score,
                                                std::int64_t created_at, const nlohmann::json& data) const;

  // Removes the signals and events older than `cutoff` (Unix ms) or of flows
  // last updated before it, then those flows. Three statements; the first
  // failure ends the call and earlier deletions stay. The prunes of one store
  // run one at a time; a call skips its deletions when nothing is expired or
  // when a prune begun after it reached its cut-off while it waited.
  [[nodiscard]] Result<void> prune_expired(std::int64_t cutoff) const;

  // Removes every signal, event and flow, in that order, inside one write
  // transaction: all or none. Gives the rows deleted per table, in that order.
  [[nodiscard]] Result<std::vector<DeletedRows>> clear_all() const;

  // The export's rows: every event of a flow with a chat id and with an
  // "app" and a "host" item, by chat id, then event time, ascending.
  [[nodiscard]] Result<std::vector<ConversationLogRow>> conversation_log_rows() const;

  [[nodiscard]] Result<MonitoringStats> monitoring_stats(std::int64_t since) const;

  // The events of the flow with this external id, oldest first, each with
  // its flow's chat id, app and host filled in. Events whose JSON does not
  // parse, and events of flows without an "app" and a "host" item, are left
  // out. An unknown flow gives the empty list.
  [[nodiscard]] Result<std::vector<nlohmann::json>> flow_logs(std::string_view flow_id) const;

  // The events after `since`, newest first, paged by `limit` and `offset`,
  // filled in as by `flow_logs`. Plain form: events whose plain rank is at
  // least `min_rank`. Latest per flow: for each flow whose best rank is at
  // least `min_rank`, its events of that rank at the latest time among them.
  // Rows that do not parse are dropped after paging.
  [[nodiscard]] Result<std::vector<nlohmann::json>> monitoring_logs(std::int64_t since, int min_rank,
                                                                    std::int64_t limit, std::int64_t offset,
                                                                    bool latest_per_flow) const;

 private:
  TaviscorStore store_;
};

// Imports the older `monitoring_logs` table once: every row above the
// highest legacy row id already imported, in id order, each as
// `LiveRepo::import_legacy_monitoring_log` stores it (500 rows per commit,
// each row in a savepoint of its own); then blanks the rows' data, drops the
// table and its indexes, vacuums and truncates the write-ahead log so the
// old content is gone from both files. Returns the rows stored (none at
// once without the table), and whether another connection kept the log
// from being truncated (reported, not failed). The first failing row ends
// the call with its error, keeps the rows before it and the table, so the
// next call resumes after the last row stored. Holds one pooled connection
// throughout: meant for the store's opening, before anything else uses it.
[[nodiscard]] Result<LegacyImport> migrate_legacy_monitoring_logs(const TaviscorStore& store);

}  // namespace taviscor::store
