/*
 * Bulk deletion and compaction of the database, with errors handed back to the caller.
 */
#include "taviscor/store/maintenance.hpp"

#include <string>

#include "maintenance_internal.hpp"
#include "taviscor/common/result.hpp"

namespace taviscor::store {

Result<std::vector<DeletedRows>> delete_all_rows_in_one_transaction(
    const TaviscorStore& store, std::span<const std::string_view> tables) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  // An immediate transaction takes the write lock at the start, not at the first DELETE.
  TAVISCOR_ASSIGN_OR_RETURN(auto tx, Transaction::begin(connection.connection(), TransactionKind::immediate));
  std::vector<DeletedRows> deleted;
  for (std::string_view table : tables) {
    if (auto done = tx.connection().execute("DELETE FROM " + std::string(table)); !done) {
      tx.rollback();
      return std::unexpected(done.error());
    }
    // The count belongs to the latest statement, so it is read before the next DELETE.
    deleted.push_back(DeletedRows{.table = table, .rows = tx.connection().changes()});
  }
  TAVISCOR_RETURN_IF_ERROR(tx.commit());
  return deleted;
}

// SQLite refuses VACUUM inside an open transaction.
Result<void> vacuum(Connection& connection) { return connection.execute("VACUUM"); }

}  // namespace taviscor::store
