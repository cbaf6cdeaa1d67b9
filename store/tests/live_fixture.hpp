#pragma once

// The verbs the live monitoring tests share, on a migrated database file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "migrated_store.hpp"
#include "store_test_support.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/store.hpp"
#include "temp_dir.hpp"

namespace taviscor::store::testing {

class LiveStoreTest : public MigratedStoreTest {
 protected:
  LiveRepo repo() const { return LiveRepo(*store_); }

  std::vector<std::string> rows(std::string_view sql) {
    auto connection = store_->acquire();
    if (!connection) {
      ADD_FAILURE() << connection.error().detail;
      return {};
    }
    return query_rows(**connection, sql);
  }
  std::int64_t count(std::string_view table) {
    auto connection = store_->acquire();
    if (!connection) return -1;
    return query_int(**connection, "SELECT COUNT(*) FROM " + std::string(table));
  }
  void run(std::string_view sql) {
    auto connection = store_->acquire();
    ASSERT_TRUE(connection.has_value());
    exec(**connection, sql);
  }

  // Ingests one event and expects the call itself to succeed.
  bool ingest(const MonitoringEntry& entry) {
    auto stored = repo().ingest_monitoring_entry(entry);
    EXPECT_TRUE(stored.has_value()) << stored.error().detail;
    return stored.value_or(false);
  }

  static MonitoringEntry event(std::string id, std::string flow_id, std::string signal_type,
                               std::int64_t timestamp, const nlohmann::json& data) {
    return MonitoringEntry{
        .id = std::move(id),
        .flow_id = std::move(flow_id),
        .signal_type = std::move(signal_type),
        .timestamp = timestamp,
        .data_json = data.dump(),
    };
  }

  // A message of app "App" on host "api.example" with `extra` merged in.
  static nlohmann::json message(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json data = {{"context", {{"host", "api.example"}}}, {"app_name", "App"}};
    data.merge_patch(extra);
    return data;
  }
};

}  // namespace taviscor::store::testing
