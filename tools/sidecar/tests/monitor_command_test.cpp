/*
 * Runs the monitor command against a live monitoring server and checks what the server did with
 * the frames. The command reports just how many frames it sent and over how many connections, so
 * the effects are observed on the server's side: callbacks count the stored messages and collect
 * log lines and events. Those callbacks can run while the test thread reads the results, so the
 * counter is atomic and the list is used under mutex_.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/sidecar/commands.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/testing/migrated_store.hpp"

namespace taviscor::sidecar {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The real monitoring server on a real socket and database file; the
// sidecar's monitor command sends to it.
class SidecarMonitorCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device device;
    dir_ = fs::temp_directory_path() / ("tv-sidecar-mon-" + std::to_string(device()));
    fs::create_directories(dir_);
    auto store = store::testing::open_migrated_store(dir_ / "taviscor.db");
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    auto services = std::make_shared<desktop::monitoring::MonitoringServices>();
    services->runtime = &runtime_;
    services->env = &platform::default_env();
    services->store = *store_;
    services->log = [this](observability::LogLevel, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    // Events go into the same list as log lines, as the name, a space and the payload, so logged
    // can look for either.
    services->emit = [this](std::string_view event, nlohmann::ordered_json payload) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(event) + " " + payload.dump());
      return true;
    };
    services->on_batch = [this](std::size_t, std::size_t stored) { stored_.fetch_add(stored); };
    auto server = desktop::monitoring::MonitoringServer::open(services, socket());
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = *server;
    server_->start();
  }
  void TearDown() override {
    // Stopped first, as the directory removed below holds its socket and database.
    server_->stop();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path socket() const { return dir_ / "monitoring_ingest.sock"; }

  // Returns the exit status with standard output and standard error joined, so a test that
  // compares the whole text also requires that nothing went to standard error. The added "-" makes
  // the command read the description from the input stream.
  std::pair<int, std::string> run(const std::string& description, std::vector<std::string> args = {}) {
    std::istringstream in(description);
    std::ostringstream out, err;
    CommandIo io{.in = in,
                 .out = out,
                 .err = err,
                 .env = platform::default_env(),
                 .get_env = [this](std::string_view name) -> std::optional<std::string> {
                   if (name == "TAVISCOR_MONITORING_SOCKET_PATH") return socket().string();
                   return std::nullopt;
                 }};
    args.push_back("-");
    const int status = run_monitor(args, io);
    return {status, out.str() + err.str()};
  }
  bool logged(std::string_view needle) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir_;
  std::optional<store::TaviscorStore> store_;
  std::shared_ptr<desktop::monitoring::MonitoringServer> server_;
  std::atomic<std::size_t> stored_{0};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last, so it is destroyed first, while the mutex and the list that the callbacks use
  // still exist.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(SidecarMonitorCommandTest, SendsEachKindOfFrameAndReconnectsWhenAsked) {
  const std::string description = R"([
    {"msgpack": {"message_id": "m1", "flow_id": "f1", "current_signal": "host_signal", "app_name": "Chat",
                 "context": {"host": "api.example.com"}}},
    {"json": {"message_id": "m2", "flow_id": "f2", "app_name": "Chat", "host": "api.example.com"}},
    {"json": {"type": "registry_discovery", "kind": "mcp_tool", "key": "tool"}},
    {"payload_hex": "c1"},
    {"json": {"flow_id": "no id"}, "then": "reconnect"},
    {"json": {"message_id": "m3", "flow_id": "f3", "app_name": "Chat", "host": "api.example.com"}}
  ])";
  const auto [status, output] = run(description);
  EXPECT_EQ(status, 0) << output;
  // Six entries, two connections: the fifth asks for a reconnect, so the sixth travels on a new
  // one.
  EXPECT_EQ(output, "{\"sent\":6,\"connections\":2}\n");
  // Sending does not wait for storing, so this polls 500 times at 10 ms, about 5 seconds at most.
  // Only m1, m2 and m3 count: of the other three, one is a discovery event, one cannot be decoded
  // and one has no message_id.
  for (int i = 0; i < 500 && stored_.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stored_.load(), 3u);
  EXPECT_TRUE(logged(R"(policies_updated {"key":"tool"})"));
  EXPECT_TRUE(logged("Invalid monitoring frame"));
  EXPECT_TRUE(logged("Client error: monitoring payload missing message_id"));
}

TEST_F(SidecarMonitorCommandTest, ABadDescriptionOrNoSocketIsRefusedBeforeSending) {
  EXPECT_EQ(run(R"([{"nothing": 1}])").first, 2);
  EXPECT_EQ(run(R"([{"raw_hex": "zz"}])").first, 2);
  EXPECT_EQ(run(R"({"messages": 3})").first, 2);
  // An explicit --socket wins over the environment, which still names the live server. The
  // description is valid, so the status is 1 for the connection and not 2 for the input.
  const auto [status, output] = run(R"([{"json": {}}])", {"--socket", (dir_ / "none.sock").string()});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("\"error\""), std::string::npos) << output;
}

}  // namespace
}  // namespace taviscor::sidecar
