#pragma once

// Helpers shared by the sources of the live module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store::live {

// Nesting deeper than this is refused before parsing: copies and the
// canonical writer walk values recursively, and a peer's frame may be 64 MiB.
inline constexpr std::size_t kMaxJsonDepth = 1024;

// The parsed value of `text`; none when it is not one complete JSON document
// (invalid UTF-8 included) or nests deeper than kMaxJsonDepth. A repeated
// key keeps the last of its values.
[[nodiscard]] std::optional<nlohmann::json> parse_monitoring_json(std::string_view text);

// The member `name` of `value` when `value` is an object that has it.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& value, std::string_view name);

// `text` for a log line: control characters and DEL as \xNN, so a peer's
// text cannot forge or break lines.
[[nodiscard]] std::string printable(std::string_view text);

// An SQL CASE expression over `column` giving the monitoring rank of the
// signal name it holds (the plain query's rank when `plain`).
[[nodiscard]] std::string rank_sql(std::string_view column, bool plain);

enum class EventScopeKind {
  own_transaction,  // BEGIN IMMEDIATE ... COMMIT around the event's writes
  savepoint,        // a savepoint inside the caller's open transaction
};

// `LiveRepo::ingest_monitoring_entry` on `connection`, its writes in the
// given kind of scope.
[[nodiscard]] Result<bool> ingest_entry(Connection& connection, const MonitoringEntry& entry,
                                        EventScopeKind scope_kind);

// `LiveRepo::prune_expired` on `connection`, inside whatever transaction it
// holds.
[[nodiscard]] Result<void> prune_expired_on(Connection& connection, std::int64_t cutoff);

// The monitoring entry of one legacy row: a fresh id, the row's values, and
// "unknown" for a blank signal type.
[[nodiscard]] MonitoringEntry legacy_monitoring_entry(const LegacyMonitoringLogRow& row);

}  // namespace taviscor::store::live
