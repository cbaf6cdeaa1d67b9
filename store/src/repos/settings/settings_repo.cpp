/*
 * Keeps one row per setting key, with the value as canonical JSON text. A write replaces the
 * stored value whole and then reads the row back by key.
 */
#include "taviscor/store/repos/settings.hpp"

#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/result.hpp"
#include "taviscor/store/repos/pooled.hpp"

namespace taviscor::store {

// The last call wins: updated_at is stored but not compared, so an input with an earlier time
// still overwrites the row.
Result<SettingRow> SettingsRepo::upsert(const UpsertSetting& input) const {
  const std::string value = common::canonical_json_string(input.value);
  TAVISCOR_RETURN_IF_ERROR(execute_pooled(store_,
                                          "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                                          "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                                          "updated_at = excluded.updated_at",
                                          input.key, value, input.updated_at));
  TAVISCOR_ASSIGN_OR_RETURN(auto stored, get(input.key));
  // An empty result is an error only here, right after the write; from a plain get it just means
  // that the key has no row.
  if (!stored) return std::unexpected(StoreError::database("setting must exist after upsert"));
  return std::move(*stored);
}

Result<std::optional<SettingRow>> SettingsRepo::get(std::string_view key) const {
  static const std::string sql = "SELECT " + select_list<SettingRow>() + " FROM settings WHERE key = ?1";
  return query_one_pooled<SettingRow>(store_, sql, read_row<SettingRow>, key);
}

Result<std::vector<SettingRow>> SettingsRepo::list() const {
  static const std::string sql = "SELECT " + select_list<SettingRow>() + " FROM settings ORDER BY key ASC";
  return query_pooled<SettingRow>(store_, sql, read_row<SettingRow>);
}

}  // namespace taviscor::store
