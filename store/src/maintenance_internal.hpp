#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "taviscor/store/maintenance.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

// Empties the tables, in the given order, on one connection inside one
// write transaction: either every table is emptied or, on the first
// failure, none is.
[[nodiscard]] Result<std::vector<DeletedRows>> delete_all_rows_in_one_transaction(
    const TaviscorStore& store, std::span<const std::string_view> tables);

}  // namespace taviscor::store
