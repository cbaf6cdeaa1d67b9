/*
 * Checks that settings are stored as JSON text under a unique key, replaced in place, read back
 * singly and listed in key order. upsert turns a JSON value into text and returns the stored row,
 * and get and list read such rows. Times come back as text, because rows seeded by the schema hold
 * a date and time while written rows hold milliseconds.
 */
#include "taviscor/store/repos/settings.hpp"

#include <gtest/gtest.h>

#include "migrated_store.hpp"
#include "store_test_support.hpp"

namespace taviscor::store {
namespace {

using testing::raw_connection;

class SettingsRepoTest : public testing::MigratedStoreTest {
 protected:
  SettingsRepo repo() const { return SettingsRepo(store()); }
};

// The stored text is the canonical JSON of the value, quotation marks of a
// string included; updated_at reads back as the given milliseconds.
TEST_F(SettingsRepoTest, UpsertStoresCanonicalJsonText) {
  // Canonical here means sorted keys at each level and no spare spaces: b, a becomes a, b, and the
  // inner y, x becomes x, y. Array order is kept, a newline is escaped again, and é stays as it
  // is. The last case shows that unknown keys are accepted.
  const struct {
    const char* key;
    nlohmann::json value;
    const char* stored;
  } cases[] = {
      {"telemetry_enabled", false, "false"},
      {"detection_mode", "protect", "\"protect\""},
      {"window", nlohmann::json::parse(R"({ "b": [1, 2.5], "a": {"y": null, "x": "é\n"} })"),
       "{\"a\":{\"x\":\"é\\n\",\"y\":null},\"b\":[1,2.5]}"},
      {"key no part of the application reads", 7, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto row = repo().upsert({.key = c.key, .value = c.value, .updated_at = 1'700'000'000'123});
    ASSERT_TRUE(row.has_value()) << row.error().detail;
    EXPECT_EQ(row->key, c.key);
    EXPECT_EQ(row->value, c.stored);
    EXPECT_EQ(row->updated_at, "1700000000123");
    auto stored = repo().get(c.key);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->value, c.stored);
  }
  auto detection = repo().get("detection_mode");
  ASSERT_TRUE(detection.has_value() && detection->has_value());
  // protect has 7 letters, and the two quotation marks make 9.
  EXPECT_EQ((*detection)->value.size(), 9u);
}

TEST_F(SettingsRepoTest, UpsertReplacesInPlace) {
  ASSERT_TRUE(repo().upsert({.key = "proxy_mode", .value = "regular", .updated_at = 10}).has_value());
  auto row = repo().upsert({.key = "proxy_mode", .value = "extension", .updated_at = 20});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->value, "\"extension\"");
  EXPECT_EQ(row->updated_at, "20");
  auto c = raw_connection(file());
  // Counted over a separate connection, so the check does not rely on the repository's own reads.
  EXPECT_EQ(testing::query_int(c, "SELECT COUNT(*) FROM settings WHERE key = 'proxy_mode'"), 1);
}

TEST_F(SettingsRepoTest, GetOfUnknownAndSeededKeys) {
  auto missing = repo().get("never_written");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Seeded by the schema: the JSON text and SQLite's date and time text.
  auto seeded = repo().get("pii_detection_active");
  ASSERT_TRUE(seeded.has_value() && seeded->has_value());
  EXPECT_EQ((*seeded)->value, "true");
  // "YYYY-MM-DD HH:MM:SS"
  const std::string& at = (*seeded)->updated_at;
  // The size is settled first because the loop takes its expectations from fixed positions.
  ASSERT_EQ(at.size(), 19u) << at;
  for (std::size_t i = 0; i < at.size(); ++i) {
    // '0' stands for a digit here. Dashes belong at 4 and 7, the space at 10 and colons at 13 and
    // 16; position 5, for instance, must hold a digit.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0') {
      EXPECT_TRUE(at[i] >= '0' && at[i] <= '9') << at;
    } else {
      EXPECT_EQ(at[i], expected) << at;
    }
  }
}

TEST_F(SettingsRepoTest, ListIsOrderedByKey) {
  // The new key sorts ahead of the seeded ones although it is written last. The full list is
  // compared, so a setting added to the schema's seed has to be added here too.
  ASSERT_TRUE(repo().upsert({.key = "aaa_first", .value = 1, .updated_at = 5}).has_value());
  auto rows = repo().list();
  ASSERT_TRUE(rows.has_value()) << rows.error().detail;
  std::vector<std::string> keys;
  for (const auto& row : *rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"aaa_first", "agent_mode_enabled", "detection_mode",
                                            "ollama_integration_enabled", "pi_detection_active",
                                            "pii_detection_active", "telemetry_enabled"}));
}

}  // namespace
}  // namespace taviscor::store
