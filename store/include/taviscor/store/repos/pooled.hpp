#pragma once

// One statement on a connection of its own: the repositories' reads and
// writes that need no transaction take a pooled connection for the length of
// a single statement and give it back at once, so no lock or connection is
// held between the statements of one operation.
//
// Parameters bind to ?1..?n in order; each text is prepared once per pooled
// connection (its statement cache). Blocking, like every store call.

#include <optional>
#include <string_view>
#include <vector>

#include "taviscor/common/result.hpp"
#include "taviscor/store/error.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

// Runs `sql` to the end.
template <typename... Params>
[[nodiscard]] Result<void> execute_pooled(const TaviscorStore& store, std::string_view sql,
                                          const Params&... params) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  return connection->execute(sql, params...);
}

// Every row of `sql`, each read with `read` (Row -> Result<T>).
template <typename T, typename Reader, typename... Params>
[[nodiscard]] Result<std::vector<T>> query_pooled(const TaviscorStore& store, std::string_view sql,
                                                  Reader read, const Params&... params) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  return connection->query_all<T>(sql, read, params...);
}

// The first row of `sql` read with `read`, or none when it gives no row.
template <typename T, typename Reader, typename... Params>
[[nodiscard]] Result<std::optional<T>> query_one_pooled(const TaviscorStore& store, std::string_view sql,
                                                        Reader read, const Params&... params) {
  TAVISCOR_ASSIGN_OR_RETURN(auto connection, store.acquire());
  return connection->query_optional<T>(sql, read, params...);
}

}  // namespace taviscor::store
