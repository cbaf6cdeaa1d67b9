/*
 * Checks how registry items are inserted, merged and looked up, and how relations between them are
 * stored. The key decides whether upsert inserts or updates; an id in the input matters for a new
 * key alone. Lookups return a result around an optional, so finding nothing is a success with an
 * empty optional and not an error. Each test starts from the migrated store of its base class.
 */
#include "taviscor/store/repos/registry.hpp"

#include <gtest/gtest.h>

#include "migrated_store.hpp"
#include "store_test_support.hpp"

namespace taviscor::store {
namespace {

class RegistryRepoTest : public testing::MigratedStoreTest {
 protected:
  RegistryRepo repo() const { return RegistryRepo(store()); }
};

// With no id in the input, the repository makes one of 26 characters. The metadata goes in as b, a
// and comes back as text with sorted keys and no spaces, so equal objects give equal text. A first
// insert uses updated_at for both times.
TEST_F(RegistryRepoTest, FirstUpsertInsertsWithANewUlid) {
  auto row = repo().upsert({.kind = "app",
                            .key = "com.example.app",
                            .display_name = "Example",
                            .metadata_json = nlohmann::json::parse(R"({"b": 2, "a": 1})"),
                            .updated_at = 1000});
  ASSERT_TRUE(row.has_value()) << row.error().detail;
  EXPECT_EQ(row->id.size(), 26u);
  EXPECT_EQ(row->kind, "app");
  EXPECT_EQ(row->display_name, "Example");
  EXPECT_EQ(row->description, std::nullopt);
  EXPECT_EQ(row->metadata_json, R"({"a":1,"b":2})");
  EXPECT_EQ(row->created_at, 1000);
  EXPECT_EQ(row->updated_at, 1000);

  auto by_id = repo().get_by_id(row->id);
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  EXPECT_EQ((*by_id)->key, "com.example.app");
  // Two checks are needed: the call itself succeeds, and the optional inside is empty.
  auto unknown = repo().get_by_id("01NOSUCHITEM0000000000000");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

// A stored key keeps its id and created_at; the kind always follows the
// input, given texts replace stored ones and absent ones keep them.
TEST_F(RegistryRepoTest, UpsertOfAStoredKey) {
  auto first = repo().upsert({.id = "item-1",
                              .kind = "host",
                              .key = "api.example.com",
                              .display_name = "Example API",
                              .description = "first",
                              .vendor = "Example Inc",
                              .category = "llm",
                              .metadata_json = nlohmann::json{{"x", 1}},
                              .updated_at = 1000});
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_EQ(first->id, "item-1");

  // The key is already stored, so item-2 is ignored and the row stays item-1. Kind and updated_at
  // change; the texts and metadata left out of the input keep their stored values.
  auto kept =
      repo().upsert({.id = "item-2", .kind = "mcp_server", .key = "api.example.com", .updated_at = 2000});
  ASSERT_TRUE(kept.has_value()) << kept.error().detail;
  EXPECT_EQ(kept->id, "item-1");
  EXPECT_EQ(kept->kind, "mcp_server");
  EXPECT_EQ(kept->display_name, "Example API");
  EXPECT_EQ(kept->description, "first");
  EXPECT_EQ(kept->vendor, "Example Inc");
  EXPECT_EQ(kept->category, "llm");
  EXPECT_EQ(kept->metadata_json, R"({"x":1})");
  EXPECT_EQ(kept->created_at, 1000);
  EXPECT_EQ(kept->updated_at, 2000);

  // Fields are merged one by one: vendor is absent and stays, while an empty array counts as given
  // metadata and replaces the object.
  auto replaced = repo().upsert({.kind = "host",
                                 .key = "api.example.com",
                                 .display_name = "Renamed",
                                 .description = "second",
                                 .metadata_json = nlohmann::json::array(),
                                 .updated_at = 3000});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->id, "item-1");
  EXPECT_EQ(replaced->kind, "host");
  EXPECT_EQ(replaced->display_name, "Renamed");
  EXPECT_EQ(replaced->description, "second");
  EXPECT_EQ(replaced->vendor, "Example Inc");
  EXPECT_EQ(replaced->metadata_json, "[]");
  EXPECT_EQ(replaced->created_at, 1000);
}

TEST_F(RegistryRepoTest, AnIdTakenByAnotherKeyFails) {
  ASSERT_TRUE(repo().upsert({.id = "item-1", .kind = "app", .key = "one.app", .updated_at = 1}).has_value());
  // two.app is a new key, so this is an insert, and it collides with the id held by one.app. It
  // must fail without leaving a row, as the lookup by key confirms.
  auto clash = repo().upsert({.id = "item-1", .kind = "app", .key = "two.app", .updated_at = 2});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "database operation failed");
  auto absent = repo().get_by_key("two.app");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(RegistryRepoTest, ARelationIsStoredOnceAndNeedsBothItems) {
  auto parent = repo().upsert({.kind = "mcp_server", .key = "srv", .updated_at = 1});
  auto child = repo().upsert({.kind = "mcp_tool", .key = "tool", .updated_at = 1});
  ASSERT_TRUE(parent.has_value() && child.has_value());
  ASSERT_TRUE(repo().add_relation(parent->id, child->id).has_value());
  // Adding the same pair again succeeds without a second row, so callers may repeat the call.
  ASSERT_TRUE(repo().add_relation(parent->id, child->id).has_value());
  auto connection = store().acquire();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(testing::query_int(**connection, "SELECT COUNT(*) FROM registry_relations"), 1);
  // The parent exists but the other id does not, and the relation is refused.
  EXPECT_FALSE(repo().add_relation(parent->id, "01NOSUCHITEM0000000000000").has_value());
}

}  // namespace
}  // namespace taviscor::store
