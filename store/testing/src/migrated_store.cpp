/*
 * Prepares a migrated test database in an order that must hold: the framework migrations on the
 * file, then the connection, then the store's own migrations, with the first error returned to the
 * caller.
 */
#include "taviscor/store/testing/migrated_store.hpp"

#include <utility>

#include "taviscor/store/migrations.hpp"

namespace taviscor::store::testing {

Result<TaviscorStore> open_migrated_store(const std::filesystem::path& database_file) {
  if (auto framework = run_framework_migrations(database_file); !framework) {
    return std::unexpected(framework.error());
  }
  auto store = TaviscorStore::connect("sqlite:" + database_file.string());
  if (!store) return std::unexpected(store.error());
  if (auto migrated = store->migrate(); !migrated) return std::unexpected(migrated.error());
  return std::move(*store);
}

}  // namespace taviscor::store::testing
