#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/protocol/message_value.hpp"
#include "taviscor/store/sqlite.hpp"
#include "taviscor/store/testing/migrated_store.hpp"
#include "taviscor/testing/eventually.hpp"
#include "taviscor/testing/recorded_lines.hpp"
#include "taviscor/testing/temp_dir.hpp"

namespace taviscor::desktop::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using taviscor::testing::eventually;
using taviscor::testing::TempDir;

// A real database file, a monitoring server on a real socket in a temporary
// folder, and everything the server tells the application, recorded.
class MonitoringFixture : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
  }

  void start(std::function<void(MonitoringServices&)> adjust) {
    if (server_) server_->stop();
    server_.reset();
    const fs::path db = dir_.path() / "taviscor.db";
    if (!store_) {
      auto connected = store::testing::open_migrated_store(db);
      ASSERT_TRUE(connected.has_value()) << connected.error().detail;
      store_.emplace(std::move(*connected));
    }
    auto services = std::make_shared<MonitoringServices>();
    services->runtime = &runtime_;
    services->env = &platform::default_env();
    services->store = *store_;
    services->log = [this](observability::LogLevel level, std::string_view line) {
      logs_.add(std::string(level == observability::LogLevel::error ? "ERROR " : "INFO ") +
                std::string(line));
    };
    services->emit = [this](std::string_view event, nlohmann::ordered_json payload) {
      events_.add(std::string(event) + " " + payload.dump());
      return true;
    };
    services->record_ai_request = [this](const AiRequestSample& sample) {
      samples_.add(sample.flow_key + (sample.blocked ? " blocked" : ""));
    };
    services->on_batch = [this](std::size_t messages, std::size_t stored) {
      batches_.fetch_add(1);
      queued_.fetch_add(messages);
      stored_.fetch_add(stored);
    };
    if (adjust) adjust(*services);
    auto opened = MonitoringServer::open(services, socket_path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    server_ = *opened;
    server_->start();
  }

  fs::path socket_path() const { return dir_.path() / "monitoring_ingest.sock"; }

  std::unique_ptr<platform::UnixStream> connect() {
    auto client = platform::default_env().connect_unix(socket_path());
    EXPECT_TRUE(client.has_value());
    return client ? std::move(*client) : nullptr;
  }
  static void send(platform::UnixStream& client, std::string_view payload) {
    ASSERT_TRUE(client.write_all(protocol::encode_frame(payload)).has_value());
  }
  static std::string packed(const nlohmann::ordered_json& value) {
    return protocol::encode_message_value(value);
  }
  // Reads until the server ends the connection (it never writes).
  static void wait_closed(platform::UnixStream& client) {
    std::array<char, 64> buffer{};
    while (true) {
      auto n = client.read_some(buffer);
      if (!n || *n == 0) return;
    }
  }

  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto connection = store_->acquire();
    EXPECT_TRUE(connection.has_value());
    auto result =
        (*connection)->query_all<std::string>(sql, [](const store::Row& row) -> store::Result<std::string> {
          return row.text("v");
        });
    EXPECT_TRUE(result.has_value());
    return result.value_or(out);
  }
  std::size_t count_logs(std::string_view needle) { return logs_.count(needle); }
  std::vector<std::string> events() { return events_.all(); }
  std::vector<std::string> samples() { return samples_.all(); }

  static json entry(std::string id, std::string flow, std::string signal = "host_signal") {
    return json{{"message_id", id},
                {"flow_id", flow},
                {"current_signal", signal},
                {"app_name", "App"},
                {"context", {{"host", "api.example"}}}};
  }

  TempDir dir_;
  std::optional<store::TaviscorStore> store_;
  std::shared_ptr<MonitoringServer> server_;
  std::atomic<std::size_t> batches_{0}, queued_{0}, stored_{0};
  taviscor::testing::RecordedLines logs_, events_, samples_;
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 4}};
};

TEST_F(MonitoringFixture, EveryKindOfFrameGoesWhereItBelongs) {
  auto client = connect();
  ASSERT_TRUE(client);
  nlohmann::ordered_json first = entry("e1", "f1", "full_extraction_signal");
  send(*client, packed(first));
  send(*client, entry("e2", "f2").dump());
  const json discovery = {
      {"type", "registry_discovery"}, {"kind", "mcp_tool"},  {"key", "tool-a"},
      {"display_name", "Tool A"},     {"parent_key", "srv"}, {"parent_kind", "mcp_server"}};
  send(*client, discovery.dump());
  send(*client, discovery.dump());  // once more: one row, one link
  send(*client,
       json{{"type", "registry_discovery"}, {"kind", "mcp_tool"}, {"key", "tool-b"}, {"parent_key", "none"}}
           .dump());
  send(*client, "");       // nothing: an invalid frame, the connection goes on
  send(*client, "[1,2]");  // not an object
  // An extension event with an id is tracked and queued too.
  send(*client, json{{"type", "extension_proxy_event"},
                     {"code", "extension.other"},
                     {"message_id", "e3"},
                     {"flow_id", "f3"},
                     {"app_name", "App"},
                     {"host", "api.example"},
                     {"message", "a\nb"}}
                    .dump());
  send(*client, json{{"flow_id", "f4"}}.dump());  // no message id: the connection ends here
  send(*client, entry("e-after", "f5").dump());
  wait_closed(*client);

  ASSERT_TRUE(eventually([&] { return stored_.load() == 3; }));
  EXPECT_EQ(rows("SELECT id AS v FROM live_events ORDER BY id"),
            (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(samples(), (std::vector<std::string>{"f1"}));
  EXPECT_EQ(rows("SELECT kind || ':' || key || ':' || COALESCE(display_name, '-') AS v FROM registries "
                 "WHERE key IN ('tool-a', 'srv', 'tool-b', 'none') ORDER BY key"),
            (std::vector<std::string>{"mcp_server:srv:srv", "mcp_tool:tool-a:Tool A", "mcp_tool:tool-b:-"}));
  EXPECT_EQ(rows("SELECT p.key || '>' || c.key AS v FROM registry_relations r JOIN registries p ON p.id = "
                 "r.parent_id "
                 "JOIN registries c ON c.id = r.child_id"),
            (std::vector<std::string>{"srv>tool-a"}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(policies_updated {"key":"tool-a"})",
                                                R"(policies_updated {"key":"tool-a"})",
                                                R"(policies_updated {"key":"tool-b"})"}));
  EXPECT_EQ(count_logs("ERROR [MonitoringIngest] Invalid monitoring frame: "), 1u + 0u + 1u);
  EXPECT_EQ(count_logs("monitoring payload must be a JSON object"), 1u);
  EXPECT_EQ(count_logs("INFO [ExtensionProxy][info][extension.other][flow=f3] a\\x0ab"), 1u);
  EXPECT_EQ(count_logs("No state transition for code=extension.other"), 1u);
  ASSERT_TRUE(
      eventually([&] { return count_logs("Client error: monitoring payload missing message_id") == 1; }));
}

TEST_F(MonitoringFixture, AFrameAboveTheLimitClosesItsConnectionWithOneLine) {
  auto client = connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write_all(protocol::frame_header(protocol::kMonitoringFrameLimit + 1u)).has_value());
  wait_closed(*client);
  ASSERT_TRUE(eventually([&] { return count_logs("Payload too large: 67108865 bytes, closing") == 1; }));
  EXPECT_EQ(count_logs("Client error"), 0u);
  // A peer that leaves inside a payload ends with "early eof".
  auto second = connect();
  ASSERT_TRUE(second->write_all(protocol::frame_header(10) + "abc").has_value());
  second->close();
  ASSERT_TRUE(
      eventually([&] { return count_logs("ERROR [MonitoringIngest] Client error: early eof") == 1; }));
}

// Peers that announce large frames, send part of them and stall held their
// bytes without limit of count or time. Now together they hold no more than
// the socket's budget, other peers are served meanwhile, and each stalled
// frame's connection is closed at its time limit.
TEST_F(MonitoringFixture, StalledPartialFramesAreBoundedInMemoryAndTime) {
  start([](MonitoringServices& services) {
    services.frame_time_limit = 2s;
    services.frame_budget_bytes = 4u * 1024 * 1024;
  });
  const std::size_t budget = server_->frame_budget().limit();
  constexpr int kHolders = 8;
  // All of a large frame but its last byte: the budget stops the server
  // reading long before, so each write stalls until its connection closes
  // (the server never writes, so only a failed write tells of the close).
  constexpr std::uint32_t kAnnounced = 60u * 1024 * 1024;
  const std::string stalled = protocol::frame_header(kAnnounced) + std::string(kAnnounced - 1, 'a');
  std::vector<std::thread> holders;
  std::atomic<int> closed{0};
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&] {
      auto stream = platform::default_env().connect_unix(socket_path());
      if (!stream) return;
      (void)(*stream)->set_timeout(30s);
      if (!(*stream)->write_all(stalled)) ++closed;
    });
  }
  ASSERT_TRUE(eventually([&] { return server_->frame_budget().held() >= budget / 2; }));
  EXPECT_LE(server_->frame_budget().held(), budget);

  auto steady = connect();
  ASSERT_TRUE(steady);
  send(*steady, entry("m-steady", "f-steady").dump());
  ASSERT_TRUE(eventually([&] { return stored_.load() == 1; }));
  EXPECT_LE(server_->frame_budget().held(), budget);

  for (auto& holder : holders) holder.join();
  EXPECT_EQ(closed.load(), kHolders);
  EXPECT_TRUE(eventually([&] {
    return count_logs("ERROR [MonitoringIngest] Client error: frame not completed within 2000 ms") ==
           kHolders;
  })) << fmt::format("{}", fmt::join(logs_.all(), "\n"));
  EXPECT_TRUE(eventually([&] { return server_->frame_budget().held() == 0; }));
  // The steady connection stayed through it all.
  send(*steady, entry("m-after", "f-steady").dump());
  EXPECT_TRUE(eventually([&] { return stored_.load() == 2; }));
}

TEST_F(MonitoringFixture, AFullQueueDropsAfterItsWaitAndSaysSoOncePerBurst) {
  start([](MonitoringServices& services) {
    services.queue_capacity = 1;
    services.queue_wait = 50ms;
  });
  // Another connection holds the write lock, so the writer's first batch
  // waits inside the store and the queue behind it fills.
  std::optional<store::PooledConnection> blocker;
  {
    auto acquired = store_->acquire();
    ASSERT_TRUE(acquired.has_value());
    blocker.emplace(std::move(*acquired));
  }
  ASSERT_TRUE((*blocker)->execute("BEGIN EXCLUSIVE").has_value());
  auto client = connect();
  send(*client, entry("q1", "f").dump());
  std::this_thread::sleep_for(300ms);  // the writer has taken q1 and waits on the lock
  for (int i = 2; i <= 6; ++i) send(*client, entry("q" + std::to_string(i), "f").dump());
  ASSERT_TRUE(eventually([&] { return server_->dropped() == 4; }));
  EXPECT_EQ(count_logs("ERROR [MonitoringIngest] Queue full, dropping event"), 1u);
  ASSERT_TRUE((*blocker)->execute("COMMIT").has_value());
  blocker.reset();
  ASSERT_TRUE(eventually([&] { return stored_.load() == 2; }));
  send(*client, entry("q7", "f").dump());
  ASSERT_TRUE(eventually([&] { return stored_.load() == 3; }));
  EXPECT_EQ(count_logs("Queue takes events again; 4 dropped while it was full"), 1u);
  EXPECT_EQ(rows("SELECT id AS v FROM live_events ORDER BY id"),
            (std::vector<std::string>{"q1", "q2", "q7"}));
}

TEST_F(MonitoringFixture, TheWriterStoresABatchInOrderAndOneBadMessageFailsAlone) {
  {
    auto connection = store_->acquire();
    ASSERT_TRUE((*connection)
                    ->execute("CREATE TRIGGER refuse BEFORE INSERT ON live_events WHEN NEW.id = 'bad' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
  }
  auto client = connect();
  for (int i = 0; i < 50; ++i) {
    send(*client, entry(i == 20 ? "bad" : fmt::format("m{:02}", i), fmt::format("f{}", i % 5)).dump());
  }
  ASSERT_TRUE(eventually([&] { return queued_.load() == 50; }));
  EXPECT_EQ(stored_.load(), 49u);
  EXPECT_EQ(count_logs("ERROR [MonitoringIngest] Failed to ingest payload: database operation failed"), 1u);
  const auto ids = rows("SELECT id AS v FROM live_events ORDER BY rowid");
  ASSERT_EQ(ids.size(), 49u);
  EXPECT_EQ(ids.front(), "m00");
  EXPECT_EQ(ids.back(), "m49");
  EXPECT_LE(batches_.load(), 2u);  // gathered, not one write per message
}

TEST(MonitoringQueueTest, TheWriterEndsOnlyAfterEverythingSentBeforeTheEnd) {
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto services = std::make_shared<MonitoringServices>();
  services->runtime = &runtime;
  services->env = &platform::default_env();
  std::atomic<std::size_t> batches{0}, messages{0};
  services->log = [](observability::LogLevel, std::string_view) {};
  services->on_batch = [&](std::size_t n, std::size_t) {
    batches.fetch_add(1);
    messages.fetch_add(n);
  };
  {
    // An empty queue that ends: the writer ends without a batch.
    MonitoringQueue queue(runtime.executor(), 4);
    auto ended =
        asio::co_spawn(runtime.executor(), run_ingest_writer(services, queue.receiver()), asio::use_future);
    {
      auto sender = queue.sender();
    }
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(batches.load(), 0u);
  }
  {
    // Three messages fill the queue; the end waits behind them.
    MonitoringQueue queue(runtime.executor(), 3);
    {
      auto sender = queue.sender();
      for (int i = 0; i < 3; ++i) {
        auto taken = asio::co_spawn(runtime.executor(),
                                    sender.offer(MonitoringEnvelope{std::to_string(i), json::object()}, 10ms),
                                    asio::use_future);
        EXPECT_TRUE(taken.get());
      }
    }
    auto ended =
        asio::co_spawn(runtime.executor(), run_ingest_writer(services, queue.receiver()), asio::use_future);
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(messages.load(), 3u);  // no store: each is logged as not stored
  }
}

// The gather window runs on the environment's clock: on a manual clock that
// has not moved, every message taken while the writer gathers joins the
// first batch, however long that takes in real time (far more than the
// window's millisecond), and moving the clock past the window ends it.
TEST(MonitoringQueueTest, TheGatherWindowRunsOnTheEnvironmentsClock) {
  taviscor::testing::TempDir dir;
  platform::SimEnv env({.root = dir.path(), .manual_clock = true});
  runtime::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto services = std::make_shared<MonitoringServices>();
  services->runtime = &runtime;
  services->env = &env;
  services->gather_window = 1ms;
  services->log = [](observability::LogLevel, std::string_view) {};
  std::promise<std::size_t> first_batch;
  std::atomic<bool> seen{false};
  services->on_batch = [&](std::size_t n, std::size_t) {
    if (!seen.exchange(true)) first_batch.set_value(n);
  };
  // Room for one message: each offer is taken only once the writer has
  // received the one before it, so the writer is gathering meanwhile.
  MonitoringQueue queue(runtime.executor(), 1);
  auto ended =
      asio::co_spawn(runtime.executor(), run_ingest_writer(services, queue.receiver()), asio::use_future);
  {
    auto sender = queue.sender();
    for (int i = 0; i < 200; ++i) {
      auto taken = asio::co_spawn(runtime.executor(),
                                  sender.offer(MonitoringEnvelope{std::to_string(i), json::object()}, 10s),
                                  asio::use_future);
      ASSERT_TRUE(taken.get());
    }
    env.advance(1ms);
    auto batch = first_batch.get_future();
    ASSERT_EQ(batch.wait_for(10s), std::future_status::ready);
    EXPECT_GE(batch.get(), 199u);  // the last may have come just after the window ended
  }
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace taviscor::desktop::monitoring
