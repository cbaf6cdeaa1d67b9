#pragma once

// Test support of the programs that run on a real store file: the store as
// the application has it once started, on a file of the test's own.

#include <filesystem>

#include "taviscor/store/store.hpp"

namespace taviscor::store::testing {

// The store file at `database_file` with the framework's migrations and then
// the store's own applied, connected; the first step that fails gives its
// error.
[[nodiscard]] Result<TaviscorStore> open_migrated_store(const std::filesystem::path& database_file);

}  // namespace taviscor::store::testing
