#pragma once

// Housekeeping on the whole database file.

#include <cstdint>
#include <string_view>

#include "taviscor/store/error.hpp"
#include "taviscor/store/sqlite.hpp"

namespace taviscor::store {

// How many rows one clear deleted from one table.
struct DeletedRows {
  std::string_view table;  // a fixed table name
  std::int64_t rows = 0;

  friend bool operator==(const DeletedRows&, const DeletedRows&) = default;
};

// Rebuilds the database file on `connection` (VACUUM), giving back the free
// pages. Takes the connection so a caller can tell a failure to get one
// from a failure of the rebuild.
[[nodiscard]] Result<void> vacuum(Connection& connection);

}  // namespace taviscor::store
