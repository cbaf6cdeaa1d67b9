#pragma once

// The one error type of every store operation.
//
// Its display text is exactly one of four fixed messages, whatever went wrong
// underneath: store failures reach users and logs only through `message()`.
// `detail` names what failed (the SQLite error text, the file, the version)
// for diagnostic logs and tests. It holds no row content and never becomes
// part of the message: whatever is shown to the user is `message()`.

#include <expected>
#include <string>
#include <string_view>

namespace taviscor::store {

// Stored nowhere; the values only fix the order of the variants.
enum class StoreErrorKind : int {
  database = 0,         // statement, connection, pool time-out, row decoding, row not found
  migration = 1,        // the migrator
  serialization = 2,    // JSON reading or writing
  policy_snapshot = 3,  // the policy engine could not build a snapshot
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::database;
  std::string detail;

  [[nodiscard]] static StoreError database(std::string detail) {
    return {StoreErrorKind::database, std::move(detail)};
  }
  [[nodiscard]] static StoreError migration(std::string detail) {
    return {StoreErrorKind::migration, std::move(detail)};
  }
  [[nodiscard]] static StoreError serialization(std::string detail) {
    return {StoreErrorKind::serialization, std::move(detail)};
  }
  [[nodiscard]] static StoreError policy_snapshot(std::string detail) {
    return {StoreErrorKind::policy_snapshot, std::move(detail)};
  }

  // The display text: one of "database operation failed", "database
  // migration failed", "serialization error", "policy engine snapshot build
  // failed".
  [[nodiscard]] std::string_view message() const;
};

template <typename T>
using Result = std::expected<T, StoreError>;

}  // namespace taviscor::store
