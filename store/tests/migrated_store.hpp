#pragma once

// A store on a temporary file that holds the whole current schema: the
// application's preload list, then the store's own run (as at start-up).

#include <optional>

#include <gtest/gtest.h>

#include "taviscor/store/store.hpp"
#include "taviscor/store/testing/migrated_store.hpp"
#include "temp_dir.hpp"

namespace taviscor::store::testing {

class MigratedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto migrated = open_migrated_store(file());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;
    store_.emplace(std::move(*migrated));
  }

  std::filesystem::path file() const { return dir_.file("taviscor.db"); }
  const TaviscorStore& store() const { return *store_; }

  TempDir dir_;
  std::optional<TaviscorStore> store_;
};

}  // namespace taviscor::store::testing
