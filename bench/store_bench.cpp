// Costs of the store core: handing out pooled connections, and opening an
// up-to-date database (connect, then verify all checksums without applying).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "taviscor/store/ids.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/repos/legacy_activity.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/store.hpp"

namespace {

using taviscor::store::TaviscorStore;

std::filesystem::path fresh_database() {
  std::random_device device;
  const auto dir =
      std::filesystem::temp_directory_path() / ("taviscor-store-bench-" + std::to_string(device()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "taviscor.db";
  if (!taviscor::store::run_framework_migrations(file)) std::abort();
  return file;
}

void BM_AcquireAndRelease(benchmark::State& state) {
  static const auto file = fresh_database();
  static auto store = TaviscorStore::connect("sqlite:" + file.string());
  if (!store) std::abort();
  for (auto _ : state) {
    auto connection = store->acquire();
    benchmark::DoNotOptimize(connection);
  }
}
BENCHMARK(BM_AcquireAndRelease)->Threads(1)->Threads(4)->Threads(16);

void BM_OpenUpToDateDatabase(benchmark::State& state) {
  const auto file = fresh_database();
  for (auto _ : state) {
    auto store = TaviscorStore::connect("sqlite:" + file.string());
    if (!store || !store->migrate()) std::abort();
  }
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_OpenUpToDateDatabase)->Unit(benchmark::kMillisecond);

void BM_FreshDatabaseAllVersions(benchmark::State& state) {
  for (auto _ : state) {
    const auto file = fresh_database();
    state.PauseTiming();
    std::filesystem::remove_all(file.parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FreshDatabaseAllVersions)->Unit(benchmark::kMillisecond);

}  // namespace

// The audit path's write and the one-time legacy activity import.

namespace {

using taviscor::store::AuditRepo;
using taviscor::store::RecordActivityAudit;

constexpr int kGrownAudits = 10'000;

// One database, grown once to kGrownAudits audits, shared by every run.
const TaviscorStore& grown_store() {
  static const TaviscorStore store = [] {
    const auto file = fresh_database();
    auto opened = TaviscorStore::connect("sqlite:" + file.string(), {.max_connections = 16});
    if (!opened || !opened->migrate()) std::abort();
    const AuditRepo repo(*opened);
    for (int i = 0; i < kGrownAudits; ++i) {
      const RecordActivityAudit r{.source_application = "App " + std::to_string(i % 20),
                                  .destination_host = "host" + std::to_string(i % 50) + ".example",
                                  .confidence = 0.5,
                                  .total_latency_ms = 12,
                                  .timestamp_ms = i,
                                  .input_text = std::string(512, 'x')};
      if (!repo.record_activity_audit(r)) std::abort();
    }
    return *opened;
  }();
  return store;
}

// Audits per second and per-call p50/p99 (µs) with 1, 4 and 16 writers and
// 1 KiB, 100 KiB and 1 MiB of content on each side.
void BM_RecordActivityAudit(benchmark::State& state) {
  const AuditRepo repo(grown_store());
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  std::vector<double> micros;
  for (auto _ : state) {
    const RecordActivityAudit r{.source_application = "Bench App",
                                .destination_host = "bench.example",
                                .confidence = 0.9,
                                .total_latency_ms = 7,
                                .timestamp_ms = 1'700'000'000'000,
                                .input_text = content,
                                .audit_data = "bench",
                                .output_text = content};
    const auto start = std::chrono::steady_clock::now();
    if (!repo.record_activity_audit(r)) std::abort();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["audits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordActivityAudit)
    ->Arg(1 << 10)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

// The log checkpointed beside a writer, one checkpoint after another, as
// the audit server does while its writer runs.
class CheckpointBeside {
 public:
  explicit CheckpointBeside(const TaviscorStore& store)
      : thread_([this, store] {
          while (!stop_.load()) {
            if (!store.checkpoint_wal()) std::abort();
          }
        }) {}
  ~CheckpointBeside() {
    stop_ = true;
    thread_.join();
  }
  CheckpointBeside(const CheckpointBeside&) = delete;
  CheckpointBeside& operator=(const CheckpointBeside&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The audit path's batched write: 256 exchanges per transaction, as the
// audit writer hands them over under load, with 1 and 10 KiB of content on
// each side. audits_per_s against BM_RecordActivityAudit's single writer is
// what batching gains. With prepared:1 the exchanges are prepared first
// (ids and metadata text, as the audit server's connections do before
// queuing; not timed) and the log is checkpointed on another thread, as
// the server's writer runs: the CPU time is then the writer thread's own.
void BM_RecordActivityAudits(benchmark::State& state) {
  const AuditRepo repo(grown_store());
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  const bool prepared = state.range(1) != 0;
  constexpr int kBatch = 256;
  std::vector<RecordActivityAudit> batch;
  for (int i = 0; i < kBatch; ++i) {
    batch.push_back({.source_application = "Bench App",
                     .destination_host = "bench.example",
                     .confidence = 0.9,
                     .total_latency_ms = 7,
                     .timestamp_ms = 1'700'000'000'000,
                     .input_text = content,
                     .audit_data = content,
                     .output_text = std::nullopt});
  }
  std::optional<CheckpointBeside> checkpoints;
  if (prepared) checkpoints.emplace(grown_store());
  for (auto _ : state) {
    if (prepared) {
      state.PauseTiming();
      for (auto& record : batch) {
        record.audit_id = taviscor::store::new_ulid();
        record.audit_data = content;
        taviscor::store::prepare_activity_audit(record);
      }
      state.ResumeTiming();
    }
    for (const auto& written : repo.record_activity_audits(batch)) {
      if (!written) std::abort();
    }
  }
  state.counters["audits_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordActivityAudits)
    ->ArgNames({"bytes", "prepared"})
    ->ArgsProduct({{1 << 10, 10 << 10}, {0, 1}})
    ->UseRealTime();

// The floor under the batched write: SQLite's own rate for the same bytes,
// 256 rows a transaction into one table with only its integer key (the text
// and the result's metadata text of each exchange, nothing else), on a
// store file opened as the store opens its own, the log checkpointed
// beside it. Any audit write rate is below this.
void BM_RawBatchInsert(benchmark::State& state) {
  static const auto file = fresh_database();
  static auto store = TaviscorStore::connect("sqlite:" + file.string());
  if (!store) std::abort();
  {
    auto c = store->acquire();
    if (!c || !(*c)->execute_script("CREATE TABLE IF NOT EXISTS raw_rows (id INTEGER PRIMARY KEY, "
                                    "input_text TEXT, meta_json TEXT)")) {
      std::abort();
    }
  }
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  const std::string meta = "{\"audit_data\":\"" + content + "\",\"confidence\":0.9}";
  constexpr int kBatch = 256;
  CheckpointBeside checkpoints(*store);
  auto c = store->acquire();
  if (!c || !(*c)->execute_script("PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = 16384"))
    std::abort();
  for (auto _ : state) {
    auto tx = taviscor::store::Transaction::begin(**c, taviscor::store::TransactionKind::immediate);
    if (!tx) std::abort();
    for (int i = 0; i < kBatch; ++i) {
      if (!(*c)->execute("INSERT INTO raw_rows (input_text, meta_json) VALUES (?1, ?2)", content, meta)) {
        std::abort();
      }
    }
    if (!tx->commit()) std::abort();
  }
  if (!(*c)->execute_script("PRAGMA temp_store = DEFAULT; PRAGMA wal_autocheckpoint = 1000")) std::abort();
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawBatchInsert)->ArgName("bytes")->Arg(1 << 10)->Arg(10 << 10)->UseRealTime();

// Importing a legacy activity table of N rows at opening (each row its own
// transaction), with the blanking, drop, vacuum and log truncation.
void BM_MigrateLegacyActivityLogs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto file = fresh_database();
    {
      auto raw = taviscor::store::Connection::open(file);
      if (!raw || !raw->execute_script("BEGIN")) std::abort();
      auto insert = raw->prepare(
          "INSERT INTO activity_logs (request_id, request_type, action, source_application, "
          "destination_host, "
          "processing_time, timestamp, threat_level, confidence, original_content, translated_content, "
          "user_decision) VALUES (?1, 'request', 'block', ?2, 'legacy.example', '12ms', "
          "datetime(1700000000 + ?3, 'unixepoch'), 'high', '0.9', ?4, 'translated', 'allow')");
      if (!insert) std::abort();
      const std::string content(256, 'o');
      for (std::int64_t i = 0; i < state.range(0); ++i) {
        if (!insert->bind_all("legacy-" + std::to_string(i), "App " + std::to_string(i % 20), i, content) ||
            !insert->run()) {
          std::abort();
        }
        insert->reset();
      }
      if (!raw->execute_script("COMMIT")) std::abort();
    }
    auto store = TaviscorStore::connect("sqlite:" + file.string());
    if (!store || !store->migrate()) std::abort();
    state.ResumeTiming();
    auto imported = taviscor::store::migrate_legacy_activity_logs(*store);
    if (!imported || imported->imported != static_cast<std::uint64_t>(state.range(0))) std::abort();
    state.PauseTiming();
    std::filesystem::remove_all(file.parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MigrateLegacyActivityLogs)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Live ingest as the monitoring writer runs it: a prune of everything older
// than five minutes before each event, with five minutes of live data present
// (100 events a second over 500 flows). Items per second is the sustained
// event rate of one writer; prune:0 measures the ingest alone.
namespace {

using taviscor::store::LiveRepo;
using taviscor::store::MonitoringEntry;

constexpr std::int64_t kWindowMs = 300'000;
constexpr std::int64_t kStepMs = 10;
constexpr int kFlows = 500;

MonitoringEntry entry_at(std::int64_t timestamp, std::int64_t n) {
  static const char* const kSignals[] = {"host_signal", "full_extraction_signal", "insufficient_host_signal",
                                         "mcp_extraction_signal"};
  const std::string flow = "flow-" + std::to_string(n % kFlows);
  const std::string data =
      R"({"flow_id":")" + flow + R"(","current_signal":")" + kSignals[n % 4] +
      R"(","app_name":"Bench App","chat_id":"chat-)" + std::to_string(n % 50) +
      R"(","context":{"host":"api.bench.example","path":"/v1/chat/completions","method":"POST"},)"
      R"("analysis":{"score":0.42,"has_tool_call":false,"labels":["email","phone"]},"latency":12.5})";
  return MonitoringEntry{.id = taviscor::store::new_ulid(),
                         .flow_id = flow,
                         .signal_type = kSignals[n % 4],
                         .timestamp = timestamp,
                         .latency_ms = 12.5,
                         .data_json = data,
                         .app_name = "Bench App",
                         .chat_id = "chat-" + std::to_string(n % 50)};
}

void BM_LiveIngestWithPrune(benchmark::State& state) {
  static const auto file = fresh_database();
  static auto store = TaviscorStore::connect("sqlite:" + file.string());
  if (!store) std::abort();
  static const LiveRepo live(*store);
  static std::int64_t now = 1'700'000'000'000;
  static std::int64_t n = 0;
  static const bool filled = [] {
    for (std::int64_t t = now - kWindowMs; t < now; t += kStepMs) {
      if (!live.ingest_monitoring_entry(entry_at(t, n++))) std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(file.parent_path(), ec);
    });
    return true;
  }();
  static_cast<void>(filled);
  for (auto _ : state) {
    now += kStepMs;
    if (state.range(0) != 0 && !live.prune_expired(now - kWindowMs)) std::abort();
    auto stored = live.ingest_monitoring_entry(entry_at(now, n++));
    if (!stored || !*stored) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveIngestWithPrune)->ArgName("prune")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

// The one-time import of the older monitoring table at store opening: rows
// written by the older schema, then the import with its drop, vacuum and
// checkpoint.
namespace {

std::filesystem::path legacy_monitoring_database(std::int64_t rows) {
  const auto file = fresh_database();
  auto connection = taviscor::store::Connection::open(file);
  if (!connection) std::abort();
  auto transaction = taviscor::store::Transaction::begin(*connection);
  if (!transaction) std::abort();
  auto insert = connection->prepare(
      "INSERT INTO monitoring_logs (flow_id, timestamp, signal_type, latency, data, app_name, chat_id) "
      "VALUES (?1, ?2, ?3, 12.5, ?4, 'Legacy App', ?5)");
  if (!insert) std::abort();
  for (std::int64_t n = 0; n < rows; ++n) {
    const auto entry = entry_at(1'700'000'000'000 + n * kStepMs, n);
    if (!insert->bind_all(entry.flow_id, static_cast<double>(entry.timestamp) / 1000.0, entry.signal_type,
                          entry.data_json, entry.chat_id) ||
        !insert->run()) {
      std::abort();
    }
    insert->reset();
  }
  if (!transaction->commit()) std::abort();
  return file;
}

void BM_LegacyMonitoringImport(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto file = legacy_monitoring_database(state.range(0));
    state.ResumeTiming();
    auto store = TaviscorStore::connect("sqlite:" + file.string());
    if (!store || !store->migrate()) std::abort();
    auto imported = taviscor::store::migrate_legacy_monitoring_logs(*store);
    if (!imported || imported->imported != static_cast<std::uint64_t>(state.range(0))) std::abort();
    state.PauseTiming();
    std::filesystem::remove_all(file.parent_path());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LegacyMonitoringImport)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
