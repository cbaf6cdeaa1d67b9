#pragma once

// The registry repository: items of `registries` (apps, hosts, tool servers,
// tools), each known by a unique key. An item keeps its id and created_at
// for good once its key is stored; its descriptive texts can be replaced
// but not cleared (an absent value keeps the stored one).
//
// Holds a store handle and nothing else; usable from any thread. The write
// and the read-back of an upsert are two statements on connections of their
// own, without a transaction. Every call blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/store/error.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

struct UpsertRegistry {
  std::optional<std::string> id;  // for a new item; none: a new ULID
  std::string kind;               // "app", "host", "mcp_server", "mcp_tool", "native_tool", ...
  std::string key;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> vendor;
  std::optional<std::string> category;
  std::optional<nlohmann::json> metadata_json;  // stored as canonical JSON text
  std::int64_t updated_at = 0;                  // Unix ms of the write
};

class RegistryRepo {
 public:
  explicit RegistryRepo(TaviscorStore store) : store_(std::move(store)) {}

  // Inserts the item, or for a stored key replaces its kind, every given
  // descriptive value and updated_at. Returns the stored row, whose id is
  // the stored one (not necessarily the input's). An input id that another
  // key already has fails with StoreError::Database.
  [[nodiscard]] Result<RegistryRow> upsert(const UpsertRegistry& input) const;

  // Records that `child_id` belongs to `parent_id` (a registry_relations
  // row under a new ULID); the same link stored already is left as it is.
  [[nodiscard]] Result<void> add_relation(std::string_view parent_id, std::string_view child_id) const;

  // The item with that id or key, or none.
  [[nodiscard]] Result<std::optional<RegistryRow>> get_by_id(std::string_view id) const;
  [[nodiscard]] Result<std::optional<RegistryRow>> get_by_key(std::string_view key) const;

 private:
  TaviscorStore store_;
};

}  // namespace taviscor::store
