#pragma once

// A real store file under a temporary folder, migrated as the application
// migrates it, with helpers to lay out policy rows directly.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/store/testing/migrated_store.hpp"
#include "taviscor/testing/temp_dir.hpp"

namespace taviscor::desktop::policy_control::testing {

class PolicyStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = store::testing::open_migrated_store(dir_.file("taviscor.db"));
    ASSERT_TRUE(connected.has_value()) << connected.error().detail;
    store_ = std::move(*connected);
  }
  void TearDown() override { store_.reset(); }

  void sql(std::string_view statement) {
    auto done = store::execute_pooled(*store_, statement);
    ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().detail;
  }
  std::string scalar(std::string_view query) {
    auto value = store::query_one_pooled<std::string>(*store_, query,
                                                      [](const store::Row& row) { return row.text("v"); });
    if (!value || !*value) return "<none>";
    return **value;
  }
  void registry(std::string_view id, std::string_view kind, std::string_view key) {
    sql("INSERT INTO registries (id, kind, key, created_at, updated_at) VALUES ('" + std::string(id) +
        "', '" + std::string(kind) + "', '" + std::string(key) + "', 1, 1)");
  }
  void policy_set(std::string_view id, int priority, bool enabled) {
    sql("INSERT INTO policy_sets (id, name, priority, enabled, scope, created_at, updated_at) VALUES ('" +
        std::string(id) + "', 'Set', " + std::to_string(priority) + ", " + (enabled ? "1" : "0") +
        ", 'global', 1, 1)");
  }
  void rule(std::string_view id, std::string_view set, int priority, std::string_view effect,
            std::string_view match, long long created_at = 1, long long updated_at = 1) {
    sql("INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
        "VALUES ('" +
        std::string(id) + "', '" + std::string(set) + "', " + std::to_string(priority) + ", '" +
        std::string(effect) + "', '" + std::string(match) + "', " + std::to_string(created_at) + ", " +
        std::to_string(updated_at) + ")");
  }

  taviscor::testing::TempDir dir_{"tv-policy"};
  std::optional<store::TaviscorStore> store_;
};

}  // namespace taviscor::desktop::policy_control::testing
