/*
 * Maps each error kind to a fixed text without the detail; a value outside the listed kinds falls
 * through to the general database text.
 */
#include "taviscor/store/error.hpp"

namespace taviscor::store {

std::string_view StoreError::message() const {
  switch (kind) {
    case StoreErrorKind::database:
      return "database operation failed";
    case StoreErrorKind::migration:
      return "database migration failed";
    case StoreErrorKind::serialization:
      return "serialization error";
    case StoreErrorKind::policy_snapshot:
      return "policy engine snapshot build failed";
  }
  return "database operation failed";
}

}  // namespace taviscor::store
