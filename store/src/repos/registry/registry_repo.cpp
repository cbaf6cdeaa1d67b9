/*
 * Stores registry rows and the parent-child links between them through pooled SQL calls. An upsert
 * merges into the row that holds the key, then reads it back, so the caller gets what the table
 * holds and not what it passed in. A lookup that finds no row gives an empty optional, which only
 * the upsert treats as an error.
 */
#include "taviscor/store/repos/registry.hpp"

#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/result.hpp"
#include "taviscor/store/ids.hpp"
#include "taviscor/store/repos/pooled.hpp"

namespace taviscor::store {
// On a key conflict the stored id and created_at stay, as the update list leaves them out.
// COALESCE keeps the old value where the new one is NULL: a stored vendor "a" survives an upsert
// without a vendor, so this call can't clear such a field.
Result<RegistryRow> RegistryRepo::upsert(const UpsertRegistry& input) const {
  const std::string id = input.id ? *input.id : new_ulid();
  std::optional<std::string> metadata;
  if (input.metadata_json) metadata = common::canonical_json_string(*input.metadata_json);
  // Only the key is a conflict target: an id taken by another key fails.
  TAVISCOR_RETURN_IF_ERROR(execute_pooled(
      store_,
      "INSERT INTO registries (id, kind, key, display_name, description, vendor, category, metadata_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) ON CONFLICT (key) DO UPDATE "
      "SET "
      "kind = excluded.kind, "
      "display_name = COALESCE(excluded.display_name, registries.display_name), "
      "description = COALESCE(excluded.description, registries.description), "
      "vendor = COALESCE(excluded.vendor, registries.vendor), "
      "category = COALESCE(excluded.category, registries.category), "
      "metadata_json = COALESCE(excluded.metadata_json, registries.metadata_json), "
      "updated_at = excluded.updated_at",
      id, input.kind, input.key, input.display_name, input.description, input.vendor, input.category,
      metadata, input.updated_at));
  // Looked up by key, as after a conflict the row still has its earlier id.
  TAVISCOR_ASSIGN_OR_RETURN(auto stored, get_by_key(input.key));
  if (!stored) return std::unexpected(StoreError::database("registry must exist after upsert"));
  return std::move(*stored);
}

// A link that breaks a uniqueness constraint is skipped and still reported as success.
Result<void> RegistryRepo::add_relation(std::string_view parent_id, std::string_view child_id) const {
  return execute_pooled(
      store_, "INSERT OR IGNORE INTO registry_relations (id, parent_id, child_id) VALUES (?1, ?2, ?3)",
      new_ulid(), parent_id, child_id);
}

Result<std::optional<RegistryRow>> RegistryRepo::get_by_id(std::string_view id) const {
  static const std::string sql = "SELECT " + select_list<RegistryRow>() + " FROM registries WHERE id = ?1";
  return query_one_pooled<RegistryRow>(store_, sql, read_row<RegistryRow>, id);
}

Result<std::optional<RegistryRow>> RegistryRepo::get_by_key(std::string_view key) const {
  static const std::string sql = "SELECT " + select_list<RegistryRow>() + " FROM registries WHERE key = ?1";
  return query_one_pooled<RegistryRow>(store_, sql, read_row<RegistryRow>, key);
}

}  // namespace taviscor::store
