// Sustained monitoring ingest, end to end: a client offers monitoring entries
// at a fixed rate over the real monitoring socket; the server queues them and
// the writer stores them in batches in a real database that already holds
// five minutes of live data, so every batch's prune has work to look at.
//
// Counters per rate: offered/s, stored/s (committed rows per second from the
// first send to the last commit), dropped (queue full for 500 ms). Rate 0
// sends as fast as the socket takes them: the ceiling of the path.
//
// The run length is TAVISCOR_BENCH_SECONDS (default 10; 60 for the
// sustained figure), the live data already present TAVISCOR_BENCH_PREFILL
// events spread over the last five minutes (default 150000).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/testing/migrated_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace monitoring = taviscor::desktop::monitoring;
using namespace std::chrono_literals;

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string entry_json(std::uint64_t n, double timestamp_secs) {
  static constexpr const char* kSignals[] = {"host_signal", "auxiliary_ai_signal", "full_extraction_signal"};
  return fmt::format(
      R"({{"message_id":"bench-{}","flow_id":"flow-{}","timestamp":{:.3f},"current_signal":"{}","latency":{},)"
      R"("app_name":"App{}","context":{{"host":"api{}.example","path":"/v1/chat"}},"analysis":{{"score":0.2}}}})",
      n, n % 400, timestamp_secs, kSignals[n % 3], n % 50, n % 7, n % 11);
}

// A database with `prefill` live events spread over the last five minutes.
struct BenchStore {
  fs::path dir;
  std::optional<taviscor::store::TaviscorStore> store;

  BenchStore() {
    std::random_device device;
    dir = fs::temp_directory_path() / ("taviscor-monitoring-bench-" + std::to_string(device()));
    fs::create_directories(dir);
    const fs::path file = dir / "taviscor.db";
    auto connected = taviscor::store::testing::open_migrated_store(file);
    if (!connected) std::abort();
    store.emplace(std::move(*connected));
    const long prefill = env_number("TAVISCOR_BENCH_PREFILL", 150'000);
    const std::int64_t start = now_ms() - 299'000;
    std::vector<taviscor::store::MonitoringEntry> batch;
    const taviscor::store::LiveRepo live(*store);
    for (long i = 0; i < prefill; ++i) {
      const std::int64_t at = start + (i * 298'000) / std::max(prefill, 1L);
      batch.push_back(
          {.id = fmt::format("old-{}", i),
           .flow_id = fmt::format("old-flow-{}", i % 3000),
           .signal_type = "host_signal",
           .timestamp = at,
           .data_json = entry_json(static_cast<std::uint64_t>(i), static_cast<double>(at) / 1000.0),
           .app_name = "App"});
      if (batch.size() == 2000 || i + 1 == prefill) {
        (void)live.ingest_monitoring_batch(batch, 0);
        batch.clear();
      }
    }
  }
  ~BenchStore() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_SustainedIngest(benchmark::State& state) {
  const long rate = state.range(0);
  const auto duration = std::chrono::seconds(env_number("TAVISCOR_BENCH_SECONDS", 10));
  BenchStore bench_store;
  taviscor::runtime::Runtime runtime({.worker_threads = 4, .blocking_threads = 4});
  std::atomic<std::uint64_t> stored{0}, handled{0}, drop_lines{0};
  auto services = std::make_shared<monitoring::MonitoringServices>();
  services->runtime = &runtime;
  services->env = &taviscor::platform::default_env();
  services->store = *bench_store.store;
  services->log = [&](taviscor::observability::LogLevel, std::string_view line) {
    if (line.find("Queue full") != std::string_view::npos) drop_lines.fetch_add(1);
  };
  services->on_batch = [&](std::size_t messages, std::size_t n) {
    handled.fetch_add(messages);
    stored.fetch_add(n);
  };
  const fs::path socket = bench_store.dir / "monitoring_ingest.sock";
  auto server = monitoring::MonitoringServer::open(services, socket);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  (*server)->start();

  for (auto _ : state) {
    auto client = taviscor::platform::default_env().connect_unix(socket);
    if (!client) {
      state.SkipWithError("connect failed");
      break;
    }
    std::uint64_t sent = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + duration;
    // Paced in 10 ms ticks; rate 0 sends without pause.
    const long per_tick = rate > 0 ? std::max(1L, rate / 100) : 500;
    auto tick = started;
    while (std::chrono::steady_clock::now() < until) {
      std::string frames;
      const double ts = static_cast<double>(now_ms()) / 1000.0;
      for (long i = 0; i < per_tick; ++i) frames += taviscor::protocol::encode_frame(entry_json(sent++, ts));
      if (!(*client)->write_all(frames)) break;
      if (rate > 0) {
        tick += 10ms;
        std::this_thread::sleep_until(tick);
      }
    }
    (*client)->close();
    // Until every message sent is stored or dropped.
    while (handled.load() + (*server)->dropped() < sent) std::this_thread::sleep_for(5ms);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["offered_per_s"] =
        static_cast<double>(sent) / std::chrono::duration<double>(duration).count();
    state.counters["stored_per_s"] = static_cast<double>(stored.load()) / elapsed;
    state.counters["dropped"] = static_cast<double>((*server)->dropped());
    state.counters["drop_bursts_logged"] = static_cast<double>(drop_lines.load());
  }
  (*server)->stop();
  std::this_thread::sleep_for(50ms);
  runtime.shutdown();
}
BENCHMARK(BM_SustainedIngest)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
