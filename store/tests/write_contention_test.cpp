// Page views that prune live data while they read, run at the same time as
// the monitoring ingest and the audit writer, as the tray window, the
// dashboard and the ingest do in the application. Every call must wait its
// turn for the write lock and succeed; none may fail with "database is
// locked". Nothing here measures time.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "migrated_store.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/views/read_model.hpp"

namespace taviscor::store {
namespace {

constexpr std::int64_t kLiveWindowMs = 300'000;

std::int64_t wall_ms() { return platform::unix_millis(std::chrono::system_clock::now()); }

// The store of the application's size of pool, whose connections wait at
// most kBusyWaitMs for a lock instead of five seconds, so that a caller left
// waiting for its turn shows in a fraction of a second.
class WriteContentionTest : public testing::MigratedStoreTest {
 protected:
  static constexpr std::size_t kConnections = 16;
  static constexpr int kBusyWaitMs = 1500;

  void SetUp() override {
    MigratedStoreTest::SetUp();
    auto connected = TaviscorStore::connect("sqlite:" + file().string(), {.max_connections = kConnections});
    ASSERT_TRUE(connected.has_value()) << connected.error().detail;
    std::vector<PooledConnection> all;
    for (std::size_t i = 0; i < kConnections; ++i) {
      auto connection = connected->acquire();
      ASSERT_TRUE(connection.has_value()) << connection.error().detail;
      ASSERT_TRUE((*connection)->execute_script("PRAGMA busy_timeout = " + std::to_string(kBusyWaitMs)));
      all.push_back(std::move(*connection));
    }
    all.clear();
    store_.emplace(std::move(*connected));
  }

  // Failures of any thread, kept for the report.
  void fail(const std::string& what, const StoreError& error) {
    std::lock_guard lock(mutex_);
    failures_.push_back(what + ": " + error.detail);
  }

  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  std::int64_t count(const std::string& table_and_filter) {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    auto n = query_one<std::int64_t>(**connection, "SELECT COUNT(*) AS n FROM " + table_and_filter,
                                     [](const Row& row) { return row.integer("n"); });
    EXPECT_TRUE(n.has_value() && n->has_value());
    return n && *n ? **n : -1;
  }

  MonitoringEntry live_entry(const std::string& id, const std::string& flow, std::int64_t at) {
    return MonitoringEntry{.id = id,
                           .flow_id = flow,
                           .signal_type = "host_signal",
                           .timestamp = at,
                           .latency_ms = 12.5,
                           .data_json = R"({"context":{"host":"api.example.com"},"flow_id":")" + flow +
                                        R"(","analysis":{"score":0.2}})",
                           .app_name = "chat-app",
                           .chat_id = "chat-" + flow};
  }

  // Runs every task on its own thread, all started together.
  static void run_together(const std::vector<std::function<void()>>& tasks) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& task : tasks) {
      threads.emplace_back([&go, &task] {
        while (!go.load()) std::this_thread::yield();
        task();
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
  }

  std::mutex mutex_;
  std::vector<std::string> failures_;
};

TEST_F(WriteContentionTest, PruningViewsAndWritersAllSucceedTogether) {
  constexpr int kPollers = 12;
  constexpr int kCurrentFlows = 1000;
  constexpr int kCalls = 30;
  constexpr int kBatches = 25;
  constexpr int kEntriesPerBatch = 4;
  const LiveRepo live(store());
  const views::ReadModel reads(store());
  const views::FixedProxyRuntime running(true, true);

  // Live data for the prunes to search, of flows still current, and
  // expired data for them to remove: flows and events of ten minutes ago.
  const std::int64_t start = wall_ms();
  std::vector<MonitoringEntry> seed;
  for (int i = 0; i < kCurrentFlows * 3; ++i) {
    seed.push_back(live_entry("current-" + std::to_string(i),
                              "current-flow-" + std::to_string(i % kCurrentFlows), start));
  }
  for (int i = 0; i < 40; ++i) {
    seed.push_back(live_entry("old-" + std::to_string(i), "old-flow-" + std::to_string(i % 8),
                              start - 2 * kLiveWindowMs));
  }
  for (auto& stored : live.ingest_monitoring_batch(seed, start - 3 * kLiveWindowMs)) {
    ASSERT_TRUE(stored.has_value()) << stored.error().detail;
    ASSERT_TRUE(*stored);
  }

  std::vector<std::function<void()>> tasks;
  for (int p = 0; p < kPollers; ++p) {
    tasks.emplace_back([&, p] {
      for (int i = 0; i < kCalls; ++i) {
        // Pollers of the tray alternate with pollers of the prune alone, the
        // first step of every live page command.
        if (p % 4 == 0) {
          if (auto view = reads.get_tray_window_view(running); !view) fail("tray", view.error());
        } else {
          if (auto pruned = reads.prune_live_data(); !pruned) fail("prune", pruned.error());
        }
      }
    });
  }
  tasks.emplace_back([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<MonitoringEntry> batch;
      for (int e = 0; e < kEntriesPerBatch; ++e) {
        const std::string id = "new-" + std::to_string(b) + "-" + std::to_string(e);
        batch.push_back(live_entry(id, "flow-" + std::to_string(e), wall_ms()));
      }
      for (auto& result : live.ingest_monitoring_batch(batch, wall_ms() - kLiveWindowMs)) {
        if (!result) {
          fail("ingest", result.error());
        } else if (!*result) {
          fail("ingest", StoreError::database("entry not stored"));
        }
      }
    }
  });
  tasks.emplace_back([&] {
    for (int a = 0; a < kBatches; ++a) {
      RecordActivityAudit record;
      record.audit_id = "audit-" + std::to_string(a);
      record.source_application = "chat-app";
      record.destination_host = "api.example.com";
      record.audit_type = AuditType::request;
      record.action = a % 3 == 0 ? Action::block : Action::allow;
      record.threat_level = ThreatLevel::low;
      record.timestamp_ms = wall_ms();
      if (auto done = AuditRepo(store()).record_activity_audit(record); !done) fail("audit", done.error());
    }
  });
  run_together(tasks);

  const auto failed = failures();
  EXPECT_TRUE(failed.empty()) << failed.size() << " calls failed, the first: " << failed.front();
  // Every new event is kept, every expired one is gone, every audit stored.
  EXPECT_EQ(count("live_events WHERE id LIKE 'new-%'"), kBatches * kEntriesPerBatch);
  EXPECT_EQ(count("live_events WHERE id LIKE 'old-%'"), 0);
  EXPECT_EQ(count("live_events WHERE id LIKE 'current-%'"), kCurrentFlows * 3);
  EXPECT_EQ(count("live_monitoring WHERE external_flow_id LIKE 'old-flow-%'"), 0);
  EXPECT_EQ(count("audits"), kBatches);
}

}  // namespace
}  // namespace taviscor::store
