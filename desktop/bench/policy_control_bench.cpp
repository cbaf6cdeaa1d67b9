// A policy change reaching the sidecars: the snapshot rebuilt from the store,
// compiled, encoded and written to every subscriber of the policy control
// socket, timed from the broadcast call until the last subscriber has read
// the whole frame. Subscribers are real socket clients on threads of their
// own; the policy holds 0, 1k or 10k enabled rules.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "taviscor/desktop/policy_control/policy_control_server.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/store/repos/pooled.hpp"
#include "taviscor/store/store.hpp"
#include "taviscor/store/testing/migrated_store.hpp"

namespace {

namespace pc = taviscor::desktop::policy_control;
namespace fs = std::filesystem;

// Opens a migrated store under `dir` and fills it with `rules` enabled rules, built by one
// recursive query inside SQLite rather than one insert per rule. Even numbers block and odd ones
// allow, each on a host of its own: with 3 rules, h0 and h2 are blocked and h1 is allowed. Any
// failure aborts the process.
taviscor::store::TaviscorStore store_with_rules(const fs::path& dir, int rules) {
  const auto file = dir / "taviscor.db";
  auto store = taviscor::store::testing::open_migrated_store(file);
  if (!store) std::abort();
  // The recursive query yields row 0 before it tests the limit, so a count of 0 would still insert
  // one rule.
  if (rules > 0) {
    auto inserted = taviscor::store::execute_pooled(
        *store,
        "INSERT INTO policy_rules (id, policy_set_id, priority, effect, match_json, created_at, updated_at) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
        "SELECT printf('01RULE%08d', i), '01default000000000000000000', 0, "
        "CASE WHEN i % 2 = 0 THEN 'block' ELSE 'allow' END, "
        "'{\"host\":\"h' || i || '.example.com\",\"request_kind\":\"plain_network_request\"}', "
        "1700000000000 + i, 1700000000000 + i FROM n",
        static_cast<std::int64_t>(rules));
    if (!inserted) std::abort();
  }
  return std::move(*store);
}

// Counts the whole frames its connection delivers.
class Subscriber {
 public:
  // The counter, mutex and condition variable are shared by all subscribers and must outlive them.
  // The reader starts last because it uses `stream_` at once, and it captures `this`, so the
  // object must stay where it was built.
  Subscriber(const fs::path& socket, std::atomic<long>& frames, std::mutex& mutex,
             std::condition_variable& changed)
      : frames_(frames), mutex_(mutex), changed_(changed) {
    auto stream = taviscor::platform::default_env().connect_unix(socket);
    if (!stream) std::abort();
    stream_ = std::move(*stream);
    reader_ = std::thread([this] { read(); });
  }
  ~Subscriber() {
    // Closing first ends the blocked read, so that the join can return.
    stream_->close();
    reader_.join();
  }

 private:
  void read() {
    taviscor::protocol::FrameDecoder decoder(64u * 1024 * 1024);
    std::vector<char> chunk(256 * 1024);
    while (true) {
      auto got = stream_->read_some(chunk);
      if (!got || *got == 0) return;
      decoder.feed(std::string_view(chunk.data(), *got));
      // One read may hold several frames or only part of one: take out every whole frame, then go
      // back for more bytes.
      while (true) {
        auto frame = decoder.next();
        if (!frame || !*frame) break;
        {
          // The counter is atomic, yet it is raised under the mutex: otherwise the raise and the
          // notify could fall between the waiter's check and its sleep, and the wakeup would be
          // lost.
          std::lock_guard lock(mutex_);
          frames_.fetch_add(1);
        }
        changed_.notify_all();
      }
    }
  }

  std::atomic<long>& frames_;
  std::mutex& mutex_;
  std::condition_variable& changed_;
  std::unique_ptr<taviscor::platform::UnixStream> stream_;
  std::thread reader_;
};

void BM_BroadcastToSubscribers(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  const int subscribers = static_cast<int>(state.range(1));
  std::random_device device;
  // Each run gets a fresh folder, so the rules of one run never meet those of another.
  const fs::path dir = fs::temp_directory_path() / ("taviscor-policy-bench-" + std::to_string(device()));
  fs::create_directories(dir);
  {
    taviscor::runtime::Runtime runtime({.worker_threads = 4, .blocking_threads = 4});
    pc::PolicyControl control({.runtime = &runtime,
                               .env = &taviscor::platform::default_env(),
                               .log = [](taviscor::observability::LogLevel, std::string_view) {}});
    control.set_store(store_with_rules(dir, rules));
    if (!control.start(dir / "policy_control.sock")) std::abort();

    std::atomic<long> frames{0};
    std::mutex mutex;
    std::condition_variable changed;
    // Blocks until the total over all subscribers reaches `count`; the total is never reset.
    const auto wait_for = [&](long count) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return frames.load() >= count; });
    };
    std::vector<std::unique_ptr<Subscriber>> clients;
    for (int i = 0; i < subscribers; ++i)
      clients.push_back(std::make_unique<Subscriber>(dir / "policy_control.sock", frames, mutex, changed));
    // Waiting here keeps connection setup and these frames out of the first timed round.
    wait_for(subscribers);  // every first frame

    // The target is cumulative: with 16 subscribers it is 16 before the loop, 32 after the first
    // broadcast and 48 after the second.
    long expected = subscribers;
    for (auto _ : state) {
      if (!control.broadcast_policy_engine_snapshot()) std::abort();
      expected += subscribers;
      wait_for(expected);
    }
    state.counters["subscribers"] = subscribers;
    state.counters["rules"] = rules;
    // The runtime goes last, since the control holds a pointer to it. The enclosing block then
    // destroys both before the folder is removed.
    control.stop();
    clients.clear();
    runtime.shutdown();
  }
  fs::remove_all(dir);
}
// Real time is needed because the benchmark thread mostly sleeps while other threads do the work.
BENCHMARK(BM_BroadcastToSubscribers)
    ->ArgsProduct({{0, 1000, 10000}, {1, 16}})
    ->ArgNames({"rules", "subscribers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
