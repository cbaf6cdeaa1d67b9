// The audit socket, frame in to reply out: the stand-in sidecar's client
// (tools/sidecar) sends sealed requests over the real Unix socket to the
// audit server, which decides them (the engine with its built-in rules, or
// monitor mode) and stores each in a real SQLite file in the background.
//
//  - BM_AuditRoundTrip/<KiB>/<rules>/<connections>/<store>: request texts of
//    1, 10 and 100 KiB, monitor mode (0) or rules only (1), over 1 or 64
//    connections at once (10 and 100 KiB also over 2, 4, 8 and one per
//    core), with the store behind the server (1) or none (0). One iteration is one request on
//    every connection; the counters give p50 and p99 of the single request's round trip in milliseconds, over
//    every request of the run, calls_per_s the requests answered per second, and cpu_ms_per_call the
//    process's processor time (server, clients, writes) per request, which load from outside does not change.
//    The text holds e-mail, card and phone numbers, so in rules-only mode the analysis blocks and the
//    decision pop-up (answered at once here) is asked.
//  - BM_AuditRequestDecode/<KiB>: the server's reading of one request frame
//    (the strict MessagePack reader), CPU only.
//  - BM_AuditPersistence: stored exchanges per second through the same
//    background writer the server hands each request to.
//  - BM_AuditStoredVsReplied/<KiB>/<rules>: 8 senders, each on its own
//    connection, send requests of 1 or 10 KiB back to back, in monitor mode
//    (0: no analysis) or rules only (1). Each iteration runs the load twice,
//    one run right after the other so both see the same machine: once
//    against a server whose writer hands every batch to a sink that keeps
//    nothing (everything up to the store: the record built, queued, taken in
//    batches), and once against a server with the store. ceiling_per_s is
//    the replies per second with the sink, replied_per_s and stored_per_s
//    the replies and the stored audits per second with the store, each from
//    the first request to the last reply or store; stored_to_ceiling is
//    stored_per_s over ceiling_per_s.
//
// Goals: monitor mode p99 under 1 ms at 10 KiB; rules only p99 under 5 ms at
// 100 KiB; storing keeps up with answering: stored_to_ceiling at least 1 at
// 1 and 10 KiB (the write queue is bounded, so a store that fell behind
// would hold the replies back to its own rate). Across connections, up to
// one per core, the p99 stays within 4 times one connection's, and past the
// cores the calls per second do not fall: at 64 connections at least what
// they are at one per core. A table after the runs gives both ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/shell/pipeline_adapters.hpp"
#include "taviscor/platform/random.hpp"
#include "taviscor/protocol/message_value.hpp"
#include "taviscor/sidecar/audit_exchange.hpp"
#include "taviscor/sidecar/frame_client.hpp"
#include "taviscor/store/testing/migrated_store.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace audit = taviscor::desktop::audit_server;
namespace sidecar = taviscor::sidecar;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "bench-rendezvous-secret";

std::string mixed_text(std::size_t bytes) {
  static const char* pieces[] = {
      "Please summarise the quarterly report for the board.",
      "Contact jane.doe@example.com or call +1 415 555 0100 before Friday.",
      "The invoice was paid with card 4111 1111 1111 1111 last week.",
      "Zürich, São Paulo and Kraków offices reported 12% growth; 東京 too.",
      "Meeting notes: discuss the roadmap, hiring plan and the budget.",
  };
  std::string text;
  std::size_t i = 0;
  while (text.size() < bytes) {
    if (!text.empty()) text += ' ';
    text += pieces[i++ % 5];
  }
  return text;
}

asio::awaitable<std::string> answer_allow() { co_return std::string("allow"); }

// What the server's writer does with the decided exchanges.
enum class Writes {
  none,   // no store: nothing is queued
  drop,   // queued and taken in batches as with a store, then dropped
  store,  // stored in the real store file
};

// One audit server for the whole run, on a real store file, with the
// application's runtime (4 workers, 16 blocking threads).
class Server {
 public:
  explicit Server(Writes writes) {
    dir_ = fs::temp_directory_path() / ("taviscor_audit_bench_" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    runtime_ = std::make_unique<taviscor::runtime::Runtime>(
        taviscor::runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 16});
    const fs::path db = dir_ / "taviscor.db";
    auto connected = taviscor::store::testing::open_migrated_store(db);
    if (!connected) throw std::runtime_error("store failed: " + connected.error().detail);
    store_ = std::move(*connected);
    auto pipelines = std::make_shared<taviscor::desktop::pipeline_host::NativePipelineManager>(*runtime_);
    {
      std::ofstream(dir_ / "pipeline.toml") << "models = {}\n";
    }
    if (!runtime_->block_on(pipelines->init(dir_ / "pipeline.toml", true, true)))
      throw std::runtime_error("engine");

    auto services = std::make_shared<audit::AuditServices>();
    services->runtime = runtime_.get();
    services->env = &taviscor::platform::default_env();
    services->analyze_content = taviscor::desktop::content_analysis_of(
        pipelines,
        [](std::string, taviscor::desktop::pipeline_host::AnalysisOutcome) { return answer_allow(); });
    services->detection_modes = [this] {
      return taviscor::desktop::config::DesktopResult<audit::DetectionModes>(
          audit::DetectionModes{.monitor = monitor_.load()});
    };
    services->rendezvous_secret = [] { return std::string(kSecret); };
    if (writes == Writes::store) services->store = store_;
    if (writes == Writes::drop) {
      services->write_batch = [](std::span<const taviscor::store::RecordActivityAudit> batch) {
        std::vector<taviscor::store::Result<std::string>> written;
        written.reserve(batch.size());
        for (const auto& record : batch) written.emplace_back(record.audit_id.value_or(""));
        return written;
      };
    }
    services->production = true;
    services->log = [](taviscor::observability::LogLevel, std::string_view) {};
    services->on_persisted = [this](bool stored) {
      std::lock_guard lock(mutex_);
      ++(stored ? stored_ : failed_);
      if (!stored) ++failed_total_;
      changed_.notify_all();
    };
    services_ = services;
    server_ = audit::start_audit_server(services, socket());
    if (!server_) throw std::runtime_error("audit server did not start");
  }
  ~Server() {
    server_->stop();
    runtime_->shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path socket() const { return dir_ / "audit_ingest.sock"; }
  taviscor::runtime::Runtime& runtime() { return *runtime_; }
  void set_monitor(bool on) { monitor_ = on; }
  const std::shared_ptr<audit::AuditServices>& services() const { return services_; }

  // Waits until `count` background writes have ended since the last call.
  void wait_persisted(long count) {
    if (!services_->store && !services_->write_batch) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stored_ + failed_ >= count; });
    stored_ = failed_ = 0;
  }
  // The writes that failed, over the whole run.
  long failed() {
    std::lock_guard lock(mutex_);
    return failed_total_;
  }

 private:
  fs::path dir_;
  std::unique_ptr<taviscor::runtime::Runtime> runtime_;
  std::optional<taviscor::store::TaviscorStore> store_;
  std::shared_ptr<audit::AuditServices> services_;
  std::shared_ptr<audit::AuditServer> server_;
  std::atomic<bool> monitor_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  long stored_ = 0;
  long failed_ = 0;
  long failed_total_ = 0;
};

// Made by the first benchmark that needs them (one per kind of writes),
// ended by main before the process exits.
std::unique_ptr<Server>& server_instance(Writes writes) {
  static std::unique_ptr<Server> instances[3];
  return instances[static_cast<int>(writes)];
}
Server& server(Writes writes = Writes::store) {
  auto& instance = server_instance(writes);
  if (!instance) instance = std::make_unique<Server>(writes);
  return *instance;
}

// One sealed request frame without a request id (each is stored under a
// fresh id), its text `bytes` long.
std::string request_payload(std::size_t bytes) {
  const auto key = taviscor::protocol::derive_payload_key(kSecret);
  sidecar::NonceSource nonce = []() -> std::expected<taviscor::protocol::EnvelopeNonce, std::string> {
    taviscor::protocol::EnvelopeNonce n{};
    taviscor::platform::fill_random(n);
    return n;
  };
  const sidecar::ordered_json entry = {
      {"metadata", {{"source_application", "Bench"}, {"destination_host", "api.example.com"}}},
      {"document", {{"request_message", mixed_text(bytes)}, {"audit_type", "request"}}}};
  auto built = sidecar::read_audit_description(sidecar::ordered_json::array({entry}).dump(), key, nonce);
  if (!built) throw std::runtime_error(built.error());
  return built->front().bytes;
}

// `connections` clients, each in its own thread; a round sends one request
// on every connection at once and records each round trip.
class ClientRound {
 public:
  ClientRound(Server& target, int connections, std::string payload)
      : payload_(std::move(payload)), start_(connections + 1), end_(connections + 1) {
    for (int i = 0; i < connections; ++i) {
      auto client = sidecar::FrameClient::connect(taviscor::platform::default_env(), target.socket(),
                                                  std::chrono::seconds(60));
      if (!client) throw std::runtime_error(client.error());
      clients_.push_back(std::make_unique<sidecar::FrameClient>(std::move(*client)));
    }
    for (int i = 0; i < connections; ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  ~ClientRound() { finish(); }

  // Ends the threads; every round trip recorded.
  std::vector<double> finish() {
    if (!threads_.empty()) {
      stopping_ = true;
      start_.arrive_and_wait();
      for (auto& thread : threads_) thread.join();
      threads_.clear();
    }
    std::lock_guard lock(mutex_);
    return samples_;
  }

  void run() {
    start_.arrive_and_wait();
    end_.arrive_and_wait();
  }
  bool failed() const { return failed_.load(); }

 private:
  void serve(int i) {
    std::vector<double> mine;
    while (true) {
      start_.arrive_and_wait();
      if (stopping_) break;
      const auto began = Clock::now();
      auto sent = clients_[i]->send_frame(payload_);
      auto reply =
          sent ? clients_[i]->read_frame() : std::expected<std::optional<std::string>, std::string>{};
      if (!sent || !reply || !*reply) failed_ = true;
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      end_.arrive_and_wait();
    }
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), mine.begin(), mine.end());
  }

  std::string payload_;
  std::vector<std::unique_ptr<sidecar::FrameClient>> clients_;
  std::vector<std::thread> threads_;
  std::barrier<> start_;
  std::barrier<> end_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::vector<double> samples_;
};

using taviscor::bench::percentile;

void BM_AuditRoundTrip(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  const bool rules = state.range(1) != 0;
  const int connections = static_cast<int>(state.range(2));
  Server& target = server(state.range(3) != 0 ? Writes::store : Writes::none);
  target.set_monitor(!rules);
  std::vector<double> samples;
  double seconds = 0;
  double cpu_ms = 0;  // the process's: server, clients and writes
  {
    ClientRound round(target, connections, request_payload(bytes));
    const auto began = Clock::now();
    const std::clock_t cpu_began = std::clock();
    for (auto _ : state) round.run();
    seconds = std::chrono::duration<double>(Clock::now() - began).count();
    cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_began) / CLOCKS_PER_SEC;
    if (round.failed()) state.SkipWithError("a request got no reply");
    samples = round.finish();
  }
  // Every request of the run was stored (or failed to be) before the next
  // benchmark starts, so writes do not overlap the next measurement.
  target.wait_persisted(static_cast<long>(samples.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(samples.size()) / seconds : 0.0;
  state.counters["cpu_ms_per_call"] = samples.empty() ? 0.0 : cpu_ms / static_cast<double>(samples.size());
}

// One connection per logical processor.
std::int64_t core_count() { return std::max<std::int64_t>(1, std::thread::hardware_concurrency()); }

// The connection counts of the sweep: 1, 2, 4, 8, one per core and 64.
std::vector<std::int64_t> connection_counts() {
  std::vector<std::int64_t> counts = {1, 2, 4, 8, core_count(), 64};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

BENCHMARK(BM_AuditRoundTrip)
    ->ArgNames({"KiB", "rules", "connections", "store"})
    ->ArgsProduct({{1}, {0, 1}, {1, 64}, {1}})
    ->Apply([](benchmark::internal::Benchmark* b) {
      // With no store behind the server too: replies do not wait for the
      // writes, whose rate bounds the calls per second at 100 KiB.
      b->ArgsProduct({{10, 100}, {0, 1}, connection_counts(), {1, 0}});
    })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_AuditRequestDecode(benchmark::State& state) {
  const std::string payload = request_payload(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    auto value = taviscor::protocol::decode_message_value(payload);
    if (!value) state.SkipWithError("the request did not decode");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_AuditRequestDecode)->ArgName("KiB")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The background write of one decided exchange, `writers` at a time on the
// runtime's blocking pool, as the server hands them over.
void BM_AuditPersistence(benchmark::State& state) {
  const int batch = 256;
  audit::AuditHandlingResult result;
  result.verdict = audit::AuditVerdict::block;
  result.audit_type = taviscor::store::AuditType::request;
  result.analysis_text = mixed_text(1024);
  result.raw_content = R"({"request_message":"...","audit_type":"request"})";
  result.threat_level = taviscor::store::ThreatLevel::high;
  result.user_action = "user_blocked";
  result.score = 0.87;
  const nlohmann::json request = {
      {"metadata", {{"source_application", "Bench"}, {"destination_host", "api.example.com"}}}};
  std::shared_ptr<const audit::AuditServices> services = server().services();
  const auto queue_batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < batch; ++i) {
      auto queueing = audit::persist_activity_log(services, "", request, result);
      co_await std::move(queueing);
    }
  };
  for (auto _ : state) {
    server().runtime().block_on(queue_batch());
    server().wait_persisted(batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AuditPersistence)->UseRealTime()->Unit(benchmark::kMillisecond);

// The seconds from the first request until the last reply and until the
// last write, `per_sender` requests on each of 8 connections at once.
struct LoadRun {
  double replied_seconds = 0;
  double written_seconds = 0;
  bool failed = false;
};
LoadRun run_load(Server& target, const std::string& payload, int per_sender) {
  constexpr int kSenders = 8;
  std::vector<std::unique_ptr<sidecar::FrameClient>> clients;
  for (int i = 0; i < kSenders; ++i) {
    auto client = sidecar::FrameClient::connect(taviscor::platform::default_env(), target.socket(),
                                                std::chrono::seconds(60));
    if (!client) throw std::runtime_error(client.error());
    clients.push_back(std::make_unique<sidecar::FrameClient>(std::move(*client)));
  }
  std::atomic<bool> failed{false};
  const auto began = Clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < per_sender; ++n) {
        auto sent = clients[i]->send_frame(payload);
        auto reply =
            sent ? clients[i]->read_frame() : std::expected<std::optional<std::string>, std::string>{};
        if (!sent || !reply || !*reply) failed = true;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const auto replied = Clock::now();
  target.wait_persisted(static_cast<long>(kSenders) * per_sender);
  const auto written = Clock::now();
  return {.replied_seconds = std::chrono::duration<double>(replied - began).count(),
          .written_seconds = std::chrono::duration<double>(written - began).count(),
          .failed = failed.load()};
}

void BM_AuditStoredVsReplied(benchmark::State& state) {
  const auto kib = static_cast<std::size_t>(state.range(0));
  const bool rules = state.range(1) != 0;
  const int per_sender = kib <= 1 ? 2000 : 800;
  Server& ceiling = server(Writes::drop);
  Server& stored = server(Writes::store);
  ceiling.set_monitor(!rules);
  stored.set_monitor(!rules);
  const std::string payload = request_payload(kib * 1024);
  double ceiling_seconds = 0;
  double replied_seconds = 0;
  double stored_seconds = 0;
  long total = 0;
  bool failed = false;
  for (auto _ : state) {
    const LoadRun sunk = run_load(ceiling, payload, per_sender);
    const LoadRun kept = run_load(stored, payload, per_sender);
    failed = failed || sunk.failed || kept.failed;
    ceiling_seconds += sunk.replied_seconds;
    replied_seconds += kept.replied_seconds;
    stored_seconds += kept.written_seconds;
    total += 8L * per_sender;
  }
  if (failed) state.SkipWithError("a request got no reply");
  if (stored.failed() > 0) state.SkipWithError("an audit failed to store");
  state.SetItemsProcessed(total);
  const double n = static_cast<double>(total);
  state.counters["ceiling_per_s"] = n / ceiling_seconds;
  state.counters["replied_per_s"] = n / replied_seconds;
  state.counters["stored_per_s"] = n / stored_seconds;
  state.counters["stored_to_ceiling"] = ceiling_seconds / stored_seconds;
}
BENCHMARK(BM_AuditStoredVsReplied)
    ->ArgNames({"KiB", "rules"})
    ->ArgsProduct({{1, 10}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Collects the round trips' counters by benchmark name.
class RoundTripCollector : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double p50_ms = 0;
    double p99_ms = 0;
    double calls_per_s = 0;
    double cpu_ms_per_call = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.error_occurred) continue;
      const auto counter = [&](const char* name) {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : found->second.value;
      };
      std::string name = run.benchmark_name();
      if (const auto at = name.find("/real_time"); at != std::string::npos) name.resize(at);
      figures_[name] = {counter("p50_ms"), counter("p99_ms"), counter("calls_per_s"),
                        counter("cpu_ms_per_call")};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const Figures* find(std::size_t kib, int rules, std::int64_t connections, int store) const {
    const std::string name =
        "BM_AuditRoundTrip/KiB:" + std::to_string(kib) + "/rules:" + std::to_string(rules) +
        "/connections:" + std::to_string(connections) + "/store:" + std::to_string(store);
    const auto found = figures_.find(name);
    return found == figures_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, Figures> figures_;
};

// The sweep over connections: each count's p99 over one connection's (goal
// at most 4 up to one connection per core), its calls per second over those
// at one per core (goal at least 1 past the cores) and the processor time
// per call.
void print_connection_table(const RoundTripCollector& results) {
  using Figures = RoundTripCollector::Figures;
  const auto ratio = [](double value, const Figures* base, double Figures::* field) {
    return base != nullptr && base->*field > 0 ? value / (base->*field) : 0.0;
  };
  std::printf(
      "\nAcross connections (%lld cores): p99 over one connection's (goal <= 4 up to the cores), calls/s "
      "over "
      "those at one per core (goal >= 1 past the cores)\n",
      static_cast<long long>(core_count()));
  std::printf("%-6s %-4s %-8s %11s %8s %8s %10s %11s %9s %8s\n", "store", "KiB", "mode", "connections",
              "p50_ms", "p99_ms", "p99_ratio", "calls_per_s", "to_cores", "cpu_ms");
  for (const int store : {1, 0}) {
    for (const std::size_t kib : {10, 100}) {
      for (const int rules : {0, 1}) {
        const Figures* one = results.find(kib, rules, 1, store);
        const Figures* at_cores = results.find(kib, rules, core_count(), store);
        for (const auto connections : connection_counts()) {
          const Figures* row = results.find(kib, rules, connections, store);
          if (row == nullptr) continue;
          std::printf("%-6s %-4zu %-8s %11lld %8.2f %8.2f %10.2f %11.0f %9.2f %8.3f\n", store ? "yes" : "no",
                      kib, rules ? "rules" : "monitor", static_cast<long long>(connections), row->p50_ms,
                      row->p99_ms, ratio(row->p99_ms, one, &Figures::p99_ms), row->calls_per_s,
                      ratio(row->calls_per_s, at_cores, &Figures::calls_per_s), row->cpu_ms_per_call);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RoundTripCollector results;
  benchmark::RunSpecifiedBenchmarks(&results);
  print_connection_table(results);
  benchmark::Shutdown();
  // The server's runtime ends before the process's static objects do.
  server_instance(Writes::none).reset();
  server_instance(Writes::drop).reset();
  server_instance(Writes::store).reset();
  return 0;
}
