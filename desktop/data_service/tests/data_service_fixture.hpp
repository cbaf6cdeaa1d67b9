/*
 * Gives each test a fresh database and a clock that stands at kNow, so that ages such as kNow -
 * 300'001 are exact. SetUp opens the store; after that flow() registers the app and host and
 * returns the live id that event() needs, while audit() writes on its own. reads() then hands the
 * same store, clock and pool to the commands under test, and sql() and count() reach past them to
 * change or inspect tables directly.
 */
#pragma once

// A migrated store in a temporary folder on a manual clock, a small blocking
// pool for the read side's parallel reads, and the verbs the tests build
// their fixtures with (through the repositories, live events by statement).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "taviscor/desktop/data_service/read_services.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/store/testing/migrated_store.hpp"
#include "taviscor/store/views/read_model.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::data_service::testing {

// 2026-03-07 14:05:00 UTC.
inline constexpr std::int64_t kNow = 1772892300000;

class DataServiceTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so the test body is not run with an empty store_.
  void SetUp() override {
    dir_ = taviscor::testing::make_temp_dir("data_service");
    const std::string file = dir_ + "/taviscor.db";
    auto opened = store::testing::open_migrated_store(file);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    store_.emplace(std::move(*opened));
  }

  const store::TaviscorStore& store() const { return *store_; }
  // The options point at members of this fixture, so a model must not be used after the test
  // object is gone.
  store::views::ReadModel reads() const {
    return store::views::ReadModel(*store_, {.clock = &clock_, .parallel = &parallel_});
  }

  // A command call with `args`; the answer is what the handler returns.
  static platform::webview::CommandCall call(std::string name,
                                             nlohmann::json args = nlohmann::json::object()) {
    return {std::move(name), std::move(args), platform::webview::Window(nullptr, "main"), {}};
  }

  void sql(std::string_view text) {
    auto connection = store_->acquire();
    ASSERT_TRUE(connection.has_value());
    auto done = (*connection)->execute_script(text);
    ASSERT_TRUE(done.has_value()) << done.error().detail << " in " << text;
  }

  // Apart from id, time and action the records are alike, so a test can tell beforehand how many a
  // filter on app or decision lets through.
  void audit(std::string id, std::int64_t ts, store::Action action = store::Action::allow) {
    store::RecordActivityAudit record;
    record.audit_id = std::move(id);
    record.source_application = "chat-app";
    record.destination_host = "api.example.com";
    record.action = action;
    record.timestamp_ms = ts;
    record.input_text = "hello";
    auto done = store::AuditRepo(*store_).record_activity_audit(record);
    ASSERT_TRUE(done.has_value()) << done.error().detail;
  }

  // A registry item; returns its id.
  std::string item(std::string_view kind, std::string_view key) {
    auto row = store::LiveRepo(*store_).upsert_registry(kind, key, std::nullopt, std::nullopt, kNow);
    EXPECT_TRUE(row.has_value());
    return row ? row->id : std::string();
  }

  // A live flow; returns its live id. `app_kind` lets a test register the
  // app under the wrong kind.
  std::string flow(std::string_view flow_id, std::optional<std::string> chat, std::int64_t updated_at,
                   std::string_view app = "chat-app", std::string_view app_kind = "app") {
    // A chat of nullopt and an empty chat are different cases and are passed on as such.
    // updated_at decides whether the flow counts as expired.
    store::LiveFlowUpdate update;
    update.flow_id = std::string(flow_id);
    update.chat_id = std::move(chat);
    update.app_id = item(app_kind, app);
    update.host_id = item("host", "api.example.com");
    update.signal_type = "host_signal";
    update.updated_at = updated_at;
    auto row = store::LiveRepo(*store_).upsert_live_monitoring(update);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().detail);
    return row ? row->id : std::string();
  }

  // live_id is the id returned by flow(), not the flow_id, so the flow comes first. data_json is
  // stored as given, which lets tests plant text that is not JSON.
  void event(std::string_view id, const std::string& live_id, std::string_view signal, std::int64_t ts,
             std::string_view data_json, double latency = 10.0) {
    sql("INSERT INTO live_events (id, live_id, event_type, signal_type, timestamp, data_json, latency_ms) "
        "VALUES ('" +
        std::string(id) + "', '" + live_id + "', 'detection', '" + std::string(signal) + "', " +
        std::to_string(ts) + ", '" + std::string(data_json) + "', " + std::to_string(latency) + ")");
  }

  std::int64_t count(std::string_view table) {
    auto connection = store_->acquire();
    EXPECT_TRUE(connection.has_value());
    auto n = (*connection)
                 ->query_optional<std::int64_t>("SELECT COUNT(*) AS n FROM " + std::string(table),
                                                [](const store::Row& row) { return row.integer("n"); });
    EXPECT_TRUE(n.has_value());
    // A failed query and a missing row both give -1, which cannot be mistaken for an empty table.
    return n && *n ? **n : -1;
  }

  std::string dir_;
  platform::ManualClock clock_{platform::TimePoint(std::chrono::milliseconds(kNow))};
  // Declared before parallel_, which is built from it, and so also destroyed after it.
  asio::thread_pool pool_{2};
  BlockingPoolReads parallel_{pool_};
  std::optional<store::TaviscorStore> store_;
};

}  // namespace taviscor::desktop::data_service::testing
