// The one-time rebuild of `audit_trails` and `live_monitoring` for files
// whose context tables still reference the old `apps` and `hosts` tables.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/common/result.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/opening.hpp"

namespace taviscor::store {
namespace {

// The rebuild, run one statement at a time inside BEGIN IMMEDIATE. The
// copies of `apps`, `hosts` and the orphaned ids give every app and host id
// a registry item first, so the copied rows satisfy their new keys.
constexpr std::array<std::string_view, 16> kRebuild = {
    "INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, "
    "created_at, updated_at) SELECT id, 'app', name, name, NULL, NULL, CASE WHEN process_id IS NOT NULL "
    "THEN json_object('process_id', process_id) END, CAST(strftime('%s', 'now') AS INTEGER) * 1000, "
    "CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM apps",

    "INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, "
    "created_at, updated_at) SELECT id, 'host', url, name, NULL, NULL, NULL, "
    "CAST(strftime('%s', 'now') AS INTEGER) * 1000, CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM hosts",

    "INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, "
    "created_at, updated_at) SELECT o.app_id, 'app', 'legacy-app:' || o.app_id, 'legacy-app:' || o.app_id, "
    "NULL, NULL, '{\"legacy_orphan\":1}', CAST(strftime('%s', 'now') AS INTEGER) * 1000, "
    "CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM (SELECT app_id FROM audit_trails WHERE app_id IS NOT "
    "NULL UNION SELECT app_id FROM live_monitoring WHERE app_id IS NOT NULL) AS o "
    "WHERE NOT EXISTS (SELECT 1 FROM registries AS r WHERE r.id = o.app_id)",

    "INSERT OR IGNORE INTO registries (id, kind, key, display_name, vendor, category, metadata_json, "
    "created_at, updated_at) SELECT o.host_id, 'host', 'legacy-host:' || o.host_id, 'legacy-host:' || "
    "o.host_id, NULL, NULL, '{\"legacy_orphan\":1}', CAST(strftime('%s', 'now') AS INTEGER) * 1000, "
    "CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM (SELECT host_id FROM audit_trails WHERE host_id IS "
    "NOT NULL UNION SELECT host_id FROM live_monitoring WHERE host_id IS NOT NULL) AS o "
    "WHERE NOT EXISTS (SELECT 1 FROM registries AS r WHERE r.id = o.host_id)",

    "CREATE TABLE audit_trails_new (id TEXT PRIMARY KEY NOT NULL, chat_id TEXT, app_id TEXT NOT NULL, "
    "host_id TEXT NOT NULL, created_at INTEGER NOT NULL, ended_at INTEGER, final_decision TEXT, "
    "risk_score REAL, FOREIGN KEY (app_id) REFERENCES registries (id), "
    "FOREIGN KEY (host_id) REFERENCES registries (id))",

    "INSERT INTO audit_trails_new (id, chat_id, app_id, host_id, created_at, ended_at, final_decision, "
    "risk_score) SELECT id, chat_id, app_id, host_id, created_at, ended_at, final_decision, risk_score "
    "FROM audit_trails",

    "CREATE TABLE live_monitoring_new (id TEXT PRIMARY KEY NOT NULL, trail_id TEXT, "
    "external_flow_id TEXT NOT NULL UNIQUE, chat_id TEXT, app_id TEXT NOT NULL, host_id TEXT NOT NULL, "
    "path TEXT, phase TEXT NOT NULL, status TEXT NOT NULL, current_signal TEXT NOT NULL, "
    "highest_risk_score REAL, updated_at INTEGER NOT NULL, "
    "FOREIGN KEY (trail_id) REFERENCES audit_trails_new (id), "
    "FOREIGN KEY (app_id) REFERENCES registries (id), FOREIGN KEY (host_id) REFERENCES registries (id))",

    "INSERT INTO live_monitoring_new (id, trail_id, external_flow_id, chat_id, app_id, host_id, path, phase, "
    "status, current_signal, highest_risk_score, updated_at) SELECT lm.id, CASE WHEN EXISTS (SELECT 1 FROM "
    "audit_trails_new AS t WHERE t.id = lm.trail_id) THEN lm.trail_id END, lm.external_flow_id, lm.chat_id, "
    "lm.app_id, lm.host_id, lm.path, lm.phase, lm.status, lm.current_signal, lm.highest_risk_score, "
    "lm.updated_at FROM live_monitoring AS lm",

    "DROP TABLE live_monitoring",
    "DROP TABLE audit_trails",
    // The rename rewrites live_monitoring_new's key to the new name; the
    // tables that name audit_trails and live_monitoring (audits, signals,
    // live_events) reference the rebuilt tables from here on.
    "ALTER TABLE audit_trails_new RENAME TO audit_trails",
    "ALTER TABLE live_monitoring_new RENAME TO live_monitoring",

    "CREATE INDEX IF NOT EXISTS idx_live_monitoring_updated_at ON live_monitoring (updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_live_monitoring_chat_id ON live_monitoring (chat_id, updated_at DESC)",
};

struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
};

Result<SchemaObject> read_schema_object(const Row& row) {
  SchemaObject out;
  TAVISCOR_ASSIGN_OR_RETURN(out.type, row.text("type"));
  TAVISCOR_ASSIGN_OR_RETURN(out.name, row.text("name"));
  TAVISCOR_ASSIGN_OR_RETURN(out.sql, row.text("sql"));
  return out;
}

// Triggers that name the rebuilt tables, and the indexes of audit_trails.
// Renaming a table checks every trigger of the schema, so triggers that
// mention a table dropped on the way would fail the rename: they are set
// aside, and every one of them (and every index the rebuild drops with its
// table) is created again afterwards from its own stored text.
Result<std::vector<SchemaObject>> objects_to_keep(Connection& connection) {
  TAVISCOR_ASSIGN_OR_RETURN(
      auto statement,
      connection.prepare(
          "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND ("
          "(type = 'trigger' AND (tbl_name IN ('audit_trails', 'live_monitoring') "
          "OR sql LIKE '%audit\\_trails%' ESCAPE '\\' OR sql LIKE '%live\\_monitoring%' ESCAPE '\\')) "
          "OR (type = 'index' AND tbl_name IN ('audit_trails', 'live_monitoring'))) "
          "ORDER BY type DESC, name"));
  return read_all<SchemaObject>(statement, read_schema_object);
}

Result<void> rebuild_in_transaction(Connection& connection) {
  TAVISCOR_RETURN_IF_ERROR(connection.execute_script("BEGIN IMMEDIATE"));
  TAVISCOR_ASSIGN_OR_RETURN(const auto kept, objects_to_keep(connection));
  for (const SchemaObject& object : kept) {
    if (object.type != "trigger") continue;
    TAVISCOR_RETURN_IF_ERROR(connection.execute_script("DROP TRIGGER \"" + object.name + "\""));
  }
  for (const std::string_view statement : kRebuild) {
    TAVISCOR_RETURN_IF_ERROR(connection.execute_script(statement));
  }
  for (const SchemaObject& object : kept) {
    if (object.type == "index") {
      TAVISCOR_ASSIGN_OR_RETURN(auto exists,
                                query_one<std::int64_t>(
                                    connection, "SELECT 1 AS found FROM sqlite_master WHERE name = ?1",
                                    [](const Row& row) { return row.integer("found"); }, object.name));
      if (exists) continue;  // created again by the rebuild itself
    }
    TAVISCOR_RETURN_IF_ERROR(connection.execute_script(object.sql));
  }
  // The per (app, host) audit totals follow the trails' rebuilt keys.
  TAVISCOR_ASSIGN_OR_RETURN(const bool has_totals, table_exists(connection, "audit_pair_totals"));
  if (has_totals) {
    TAVISCOR_RETURN_IF_ERROR(connection.execute_script(
        "DELETE FROM audit_pair_totals; "
        "INSERT INTO audit_pair_totals (app_id, host_id, total, blocked) "
        "SELECT t.app_id, t.host_id, COUNT(*), COALESCE(SUM(r.action = 'block'), 0) FROM audits AS a "
        "JOIN audit_trails AS t ON t.id = a.trail_id LEFT JOIN audit_results AS r ON r.id = a.result_id "
        "GROUP BY t.app_id, t.host_id"));
  }
  return connection.execute_script("COMMIT");
}

}  // namespace

template <>
struct RowColumns<ForeignKeyListRow> {
  static constexpr std::tuple columns{
      Column{"id", &ForeignKeyListRow::id},       Column{"seq", &ForeignKeyListRow::seq},
      Column{"table", &ForeignKeyListRow::table}, Column{"from", &ForeignKeyListRow::from},
      Column{"to", &ForeignKeyListRow::to},
  };
};

Result<bool> table_exists(Connection& connection, std::string_view name) {
  TAVISCOR_ASSIGN_OR_RETURN(
      const std::int64_t count,
      connection.query_required<std::int64_t>(
          "COUNT", "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = ?1",
          [](const Row& row) { return row.integer("count"); }, name));
  return count > 0;
}

Result<bool> truncate_write_ahead_log(Connection& connection) {
  // A reader that another connection keeps open is reported in the row's
  // "busy" column, not as an error.
  TAVISCOR_ASSIGN_OR_RETURN(const std::int64_t busy, connection.query_required<std::int64_t>(
                                                         "wal_checkpoint", "PRAGMA wal_checkpoint(TRUNCATE)",
                                                         [](const Row& row) { return row.integer("busy"); }));
  return busy == 0;
}

Result<bool> table_exists(const TaviscorStore& store, std::string_view name) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  return table_exists(*connection, name);
}

Result<std::vector<ForeignKeyListRow>> foreign_key_list(Connection& connection, std::string_view table) {
  // The table-valued form of "PRAGMA foreign_key_list(...)" takes the table
  // name as a bound parameter.
  // The names are SQL keywords, so the list is written out quoted.
  return connection.query_all<ForeignKeyListRow>(
      "SELECT id, seq, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1)",
      read_row<ForeignKeyListRow>, table);
}

bool registries_foreign_key_check(std::span<const ForeignKeyListRow> rows) {
  return std::any_of(rows.begin(), rows.end(),
                     [](const ForeignKeyListRow& row) { return row.table != "registries"; });
}

Result<void> repair_context_foreign_keys_to_registries(Connection& connection) {
  TAVISCOR_ASSIGN_OR_RETURN(const bool has_trails, table_exists(connection, "audit_trails"));
  if (!has_trails) return {};
  TAVISCOR_ASSIGN_OR_RETURN(const bool has_live, table_exists(connection, "live_monitoring"));
  if (!has_live) return {};
  TAVISCOR_ASSIGN_OR_RETURN(const auto trail_keys, foreign_key_list(connection, "audit_trails"));
  TAVISCOR_ASSIGN_OR_RETURN(const auto live_keys, foreign_key_list(connection, "live_monitoring"));
  const auto live_to_registries =
      std::count_if(live_keys.begin(), live_keys.end(),
                    [](const ForeignKeyListRow& row) { return row.table == "registries"; });
  if (!registries_foreign_key_check(trail_keys) && live_to_registries == 2) return {};

  // Inside a caller's transaction the switch below would do nothing and
  // the roll-back would undo the caller's work.
  if (!connection.autocommit()) {
    return std::unexpected(
        StoreError::database("foreign-key repair needs a connection outside any transaction"));
  }
  // Dropping a referenced table with enforcement on would check (and fail)
  // every row that names it; the setting is per connection and has no
  // effect inside a transaction, so it is switched before BEGIN.
  TAVISCOR_RETURN_IF_ERROR(connection.execute_script("PRAGMA foreign_keys = OFF"));
  if (auto rebuilt = rebuild_in_transaction(connection); !rebuilt) {
    (void)connection.execute_script("ROLLBACK");
    (void)connection.execute_script("PRAGMA foreign_keys = ON");
    return rebuilt;
  }
  return connection.execute_script("PRAGMA foreign_keys = ON");
}

Result<void> repair_context_foreign_keys_to_registries(PooledConnection& connection) {
  auto repaired = repair_context_foreign_keys_to_registries(*connection);
  if (!repaired) {
    // Never lend out a connection that writes without foreign-key checks.
    auto statement = connection->prepare("PRAGMA foreign_keys");
    bool enforced = false;
    if (statement) {
      auto has_row = statement->step();
      if (has_row && *has_row) {
        const auto value = statement->row().integer("foreign_keys");
        enforced = value && *value == 1;
      }
    }
    if (!enforced) connection.discard();
  }
  return repaired;
}

Result<void> repair_context_foreign_keys_to_registries(const TaviscorStore& store) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  return repair_context_foreign_keys_to_registries(connection);
}

}  // namespace taviscor::store
