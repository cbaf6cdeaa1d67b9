#pragma once

// A freshly migrated database file with the store and an AuditRepo on it,
// for the audit and legacy activity tests.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/testing/system.hpp"
#include "temp_dir.hpp"

namespace taviscor::store::testing {

// Sets TZ for the scope and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string_view tz) : previous_(platform::get_env("TZ")) {
    ::taviscor::testing::use_time_zone(std::string(tz));
  }
  ~ScopedTimeZone() { ::taviscor::testing::use_time_zone(previous_); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

class AuditStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file as the application's preload leaves it (older tables
    // included), then the store's own list.
    ASSERT_TRUE(run_framework_migrations(db()).has_value());
    reconnect();
  }

  void reconnect() {
    repo_.reset();
    store_.reset();
    auto store = TaviscorStore::connect("sqlite:" + db().string());
    ASSERT_TRUE(store.has_value()) << store.error().detail;
    ASSERT_TRUE(store->migrate().has_value());
    store_.emplace(std::move(*store));
    repo_.emplace(*store_);
  }

  std::filesystem::path db() const { return dir_.file("taviscor.db"); }
  const TaviscorStore& store() const { return *store_; }
  const AuditRepo& repo() const { return *repo_; }

  // Statements and queries on a pooled connection (foreign keys on).
  void sql(std::string_view script) {
    auto c = store_->acquire();
    ASSERT_TRUE(c.has_value());
    exec(**c, script);
  }
  std::vector<std::string> rows(std::string_view query) {
    auto c = store_->acquire();
    if (!c) return {"acquire failed"};
    return query_rows(**c, query);
  }
  std::int64_t count(std::string_view query) {
    auto c = store_->acquire();
    if (!c) return -1;
    return query_int(**c, query);
  }

  TempDir dir_;
  ScopedTimeZone utc_{"UTC"};
  std::optional<TaviscorStore> store_;
  std::optional<AuditRepo> repo_;
};

}  // namespace taviscor::store::testing
