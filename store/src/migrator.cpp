/*
 * Brings a database up to a fixed list of SQL scripts and keeps one row in _schema_migrations for
 * each script that ran, with the SHA-384 of its text. A run first loads that table into a map and
 * checks it, then walks the list in order, comparing checksums for recorded versions and handing
 * the others to a helper that gives each its own transaction. The first error ends the run, but
 * versions committed before it stay, so a later run continues from there. Two lists share their
 * SQL texts; the longer one serves the entry point that also prepares and opens the database file.
 */
#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "connection_setup.hpp"
#include "migration_sql.hpp"
#include "taviscor/common/encoding.hpp"
#include "taviscor/store/migrations.hpp"

namespace taviscor::store {
namespace {

// Runs at the start of each call, hence IF NOT EXISTS. Editing this text does not change a table
// that already exists.
constexpr std::string_view kCreateTable = R"sql(CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

// Keeps only the detail of the cause and gives the error the migration kind, as in "apply version
// 1004: <detail>".
StoreError migration_error(std::string_view what, const StoreError& cause) {
  return StoreError::migration(fmt::format("{}: {}", what, cause.detail));
}

// The recorded checksum of `version`, or nothing when it is not recorded.
Result<std::optional<std::vector<unsigned char>>> recorded_checksum(Connection& connection,
                                                                    std::int64_t version) {
  // The version is the primary key, so a single step finds the only possible row. A missing row is
  // an empty optional, not an error.
  TAVISCOR_ASSIGN_OR_RETURN(auto statement,
                            connection.prepare("SELECT checksum FROM _schema_migrations WHERE version = ?1"));
  TAVISCOR_RETURN_IF_ERROR(statement.bind(1, version));
  TAVISCOR_ASSIGN_OR_RETURN(const bool found, statement.step());
  if (!found) return std::optional<std::vector<unsigned char>>();
  TAVISCOR_ASSIGN_OR_RETURN(auto checksum, statement.row().blob("checksum"));
  return std::optional<std::vector<unsigned char>>(std::move(checksum));
}

// The four-iterator form of std::equal also compares lengths, so a recorded blob that is too short
// or too long counts as a mismatch.
bool same_checksum(const std::vector<unsigned char>& recorded, const Checksum& expected) {
  return std::equal(recorded.begin(), recorded.end(), expected.begin(), expected.end());
}

// Applies one version that was not recorded when the run began.
Result<void> apply_one(Connection& connection, const Migration& migration, const Checksum& checksum) {
  // Taken before the transaction begins, so the recorded time includes any wait for the lock.
  const auto started = std::chrono::steady_clock::now();
  // Immediate takes the write lock before the check below. With a deferred start, two processes
  // could both find the version absent and both go on to run its script.
  TAVISCOR_ASSIGN_OR_RETURN(auto transaction, Transaction::begin(connection, TransactionKind::immediate));
  // Another process may have applied it while this one waited for the lock.
  TAVISCOR_ASSIGN_OR_RETURN(auto recorded, recorded_checksum(connection, migration.version));
  if (recorded) {
    if (!same_checksum(*recorded, checksum)) {
      return std::unexpected(StoreError::migration(
          fmt::format("version {} was previously applied but has been modified", migration.version)));
    }
    return {};  // the transaction rolls back: nothing was written
  }
  // The script and its bookkeeping row commit together, and an error in either returns before the
  // commit. A script must therefore not begin or end a transaction itself.
  TAVISCOR_RETURN_IF_ERROR(connection.execute_script(migration.sql));
  // The duration is not known until the commit is done, so -1 holds its place. It remains if the
  // process stops before the update below.
  TAVISCOR_RETURN_IF_ERROR(connection.execute(
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?1, ?2, TRUE, ?3, -1)",
      migration.version, migration.description, std::span<const unsigned char>(checksum)));
  TAVISCOR_RETURN_IF_ERROR(transaction.commit());
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
          .count();
  // Runs outside the transaction, in nanoseconds: 2.5 ms is stored as 2500000. If it fails, the
  // run ends with an error, yet the version is already recorded and the next run skips it.
  return connection.execute("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2",
                            static_cast<std::int64_t>(elapsed), migration.version);
}

}  // namespace

std::span<const Migration> store_migrations() {
  // Scripts run in the order listed here. Static storage keeps the returned span valid.
  static const Migration kStoreList[] = {
      {1001, "add audit store tables", sql::kV1001},
      {1002, "add feedback table", sql::kV1002},
      {1003, "add live monitoring tables", sql::kV1003},
      {1004, "registry and policy refactor", sql::kV1004},
      {1005, "repoint context foreign keys to registries", sql::kV1005},
      {1006, "add registry description", sql::kV1006},
      {1007, "performance indexes", sql::kV1007},
      {1008, "add policy defaults", sql::kV1008},
      {1009, "add policy action history", sql::kV1009},
      {1010, "add telemetry enabled setting", sql::kTelemetrySetting},
      {1011, "read model indexes and audit totals", sql::kV1011},
      {1012, "audit totals by filter", sql::kV1012},
      {1013, "trail totals triggers only for trails with audits", sql::kV1013},
      {1014, "audit totals once per batch", sql::kV1014},
      {1015, "live indexes no query needs", sql::kV1015},
      {1016, "result totals triggers only for results with audits", sql::kV1016},
      {1017, "live totals per minute", sql::kV1017},
      {1018, "trail end index", sql::kV1018},
      {1019, "trail indexes no read needs", sql::kV1019},
      {1020, "live window index", sql::kV1020},
  };
  return kStoreList;
}

std::span<const Migration> framework_migrations() {
  // Holds the versions of the store list too, with the same SQL, so their checksums agree
  // whichever list applied them. The descriptions differ in spelling, but they are only stored and
  // never compared. Versions 11 and 1010 share one text and are still run and recorded separately.
  static const Migration kFrameworkList[] = {
      {1, "create_settings_and_logs", sql::kV1},
      {2, "add_app_info", sql::kV2},
      {3, "add_ollama_setting", sql::kV3},
      {4, "create_activity_logs", sql::kV4},
      {5, "add_agent_mode_and_decision", sql::kV5},
      {6, "create_policy_decisions", sql::kV6},
      {7, "optimize_monitoring_logs", sql::kV7},
      {8, "optimize_partitioning", sql::kV8},
      {9, "add_chat_id_to_monitoring_logs", sql::kV9},
      {10, "add_audit_data_to_activity_logs", sql::kV10},
      {11, "add_telemetry_enabled_setting", sql::kTelemetrySetting},
      {1001, "add_audit_store_tables", sql::kV1001},
      {1002, "add_feedback_table", sql::kV1002},
      {1003, "add_live_monitoring_tables", sql::kV1003},
      {1004, "registry_and_policy_refactor", sql::kV1004},
      {1005, "repoint_context_foreign_keys_to_registries", sql::kV1005},
      {1006, "add_registry_description", sql::kV1006},
      {1007, "performance_indexes", sql::kV1007},
      {1008, "add_policy_defaults", sql::kV1008},
      {1009, "add_policy_action_history", sql::kV1009},
      {1010, "add_telemetry_enabled_setting", sql::kTelemetrySetting},
      {1011, "read_model_indexes_and_audit_totals", sql::kV1011},
      {1012, "audit_totals_by_filter", sql::kV1012},
      {1013, "trail_totals_triggers_only_for_trails_with_audits", sql::kV1013},
      {1014, "audit_totals_once_per_batch", sql::kV1014},
      {1015, "live_indexes_no_query_needs", sql::kV1015},
      {1016, "result_totals_triggers_only_for_results_with_audits", sql::kV1016},
      {1017, "live_totals_per_minute", sql::kV1017},
      {1018, "trail_end_index", sql::kV1018},
      {1019, "trail_indexes_no_read_needs", sql::kV1019},
      {1020, "live_window_index", sql::kV1020},
  };
  return kFrameworkList;
}

Checksum migration_checksum(std::string_view sql) {
  // Hashes the exact bytes, so even a changed space or SQL comment makes databases that already
  // ran the text fail with "has been modified". Schema changes need a new version instead. SHA-384
  // writes 48 bytes, which Checksum must be able to hold.
  Checksum out{};
  unsigned int size = 0;
  EVP_Digest(sql.data(), sql.size(), out.data(), &size, EVP_sha384(), nullptr);
  return out;
}

std::string checksum_hex(const Checksum& checksum) { return common::hex_encode(checksum); }

Result<void> apply_migrations(Connection& connection, std::span<const Migration> migrations,
                              UnknownVersions unknown) {
  if (auto created = connection.execute_script(kCreateTable); !created) {
    return std::unexpected(migration_error("create bookkeeping table", created.error()));
  }

  std::map<std::int64_t, std::vector<unsigned char>> applied;
  {
    // The inner scope destroys the statement before any migration runs, so no read stays open on
    // the connection.
    auto statement =
        connection.prepare("SELECT version, success, checksum FROM _schema_migrations ORDER BY version");
    if (!statement) return std::unexpected(migration_error("read bookkeeping", statement.error()));
    while (true) {
      // The outer result reports a failed read; the inner bool turns false after the last row.
      auto has_row = statement->step();
      if (!has_row) return std::unexpected(migration_error("read bookkeeping", has_row.error()));
      if (!*has_row) break;
      const Row row = statement->row();
      auto version = row.integer("version");
      auto success = row.integer("success");
      auto checksum = row.blob("checksum");
      if (!version || !success || !checksum) {
        return std::unexpected(StoreError::migration("bookkeeping row unreadable"));
      }
      // apply_one writes only TRUE, and only along with a finished script, so a false value came
      // from elsewhere and the state of the schema is unclear.
      if (*success == 0) {
        return std::unexpected(StoreError::migration(fmt::format("version {} failed earlier", *version)));
      }
      applied.emplace(*version, std::move(*checksum));
    }
  }

  // With a list ending at 1020, a database that records 1021 is refused here, before any pending
  // script runs. Without reject, such rows are ignored.
  if (unknown == UnknownVersions::reject) {
    for (const auto& [version, checksum] : applied) {
      const bool known = std::any_of(migrations.begin(), migrations.end(),
                                     [&](const Migration& m) { return m.version == version; });
      if (!known) {
        return std::unexpected(StoreError::migration(
            fmt::format("version {} was applied but is missing from the list", version)));
      }
    }
  }

  // Follows the list and not the highest recorded version, so gaps are filled: with 1, 2 and 4
  // recorded, 3 is still applied.
  for (const Migration& migration : migrations) {
    const Checksum checksum = migration_checksum(migration.sql);
    if (const auto it = applied.find(migration.version); it != applied.end()) {
      if (!same_checksum(it->second, checksum)) {
        return std::unexpected(StoreError::migration(
            fmt::format("version {} was previously applied but has been modified", migration.version)));
      }
      continue;
    }
    if (auto done = apply_one(connection, migration, checksum); !done) {
      // Migration errors from apply_one already name their version and pass through unchanged;
      // other kinds get the version added.
      if (done.error().kind == StoreErrorKind::migration) return std::unexpected(std::move(done).error());
      return std::unexpected(
          migration_error(fmt::format("apply version {}", migration.version), done.error()));
    }
  }
  return {};
}

Result<void> run_framework_migrations(const std::filesystem::path& database_file, platform::Env* env) {
  TAVISCOR_RETURN_IF_ERROR(create_private_file(database_file, env));
  // The file exists now, so no connection creates it under the umask.
  TAVISCOR_ASSIGN_OR_RETURN(auto connection,
                            open_configured_connection(database_file, OpenMode::read_write, env));
  restrict_database_file_modes(database_file, env);
  return apply_migrations(connection, framework_migrations(), UnknownVersions::reject);
}

}  // namespace taviscor::store
