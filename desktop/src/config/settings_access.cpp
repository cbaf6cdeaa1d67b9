/*
 * Reads and writes single rows of the settings table, with values kept as JSON text. Each function
 * takes its own connection from the store, and any store error returns to the caller.
 */
#include "taviscor/desktop/settings_access.hpp"

#include "taviscor/common/canonical_json.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::desktop {

store::Result<std::optional<std::string>> read_setting_value(const store::TaviscorStore& store, std::string_view key) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  TAVISCOR_ASSIGN_OR_RETURN(auto statement, connection->prepare("SELECT value FROM settings WHERE key = ?"));
  TAVISCOR_RETURN_IF_ERROR(statement.bind(1, key));
  TAVISCOR_ASSIGN_OR_RETURN(const bool has_row, statement.step());
  // A missing key is a success with an empty optional, distinct from a store error.
  if (!has_row) return std::optional<std::string>();
  TAVISCOR_ASSIGN_OR_RETURN(auto value, statement.row().text("value"));
  return std::optional<std::string>(std::move(value));
}

store::Result<void> write_setting(const store::TaviscorStore& store, std::string_view key, const nlohmann::json& value,
                                  std::int64_t updated_at_ms) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  // One upsert statement, so a repeated key replaces value and time without a separate lookup.
  return connection->execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, common::canonical_json_string(value), updated_at_ms);
}

}  // namespace taviscor::desktop
