// A batch of components staged side by side on a multi-threaded runtime, as
// the application runs it: fetches end on many threads while the walk waits
// for them, and a failed fetch stops its siblings before the execution ends.
// scripts/test-tsan runs this suite under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "stand_in_server.hpp"
#include "support/delivery_test_support.hpp"
#include "support/recording_host.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/delivery/engine.hpp"
#include "taviscor/delivery/integrity.hpp"

namespace taviscor::delivery {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs `task` on an io_context served by `threads` threads, as the
// application's runtime does.
template <class T>
T run_on_threads(asio::awaitable<T> task, int threads) {
  asio::io_context io;
  // The coroutine is spawned before any thread calls run(): an io_context without work lets run()
  // return at once, and the threads would end with nothing done. The spawned coroutine counts as
  // work until it finishes.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  // Joining comes first because the threads hold a reference to the local io. By then the future
  // is ready, and get() rethrows here whatever the coroutine threw.
  for (auto& worker : workers) worker.join();
  return future.get();
}

// Size and hash are computed from bytes, so the component declares that content whatever the
// source really serves. The id doubles as logical_path, and the tests use the same id as the key
// in ActivePaths. The version must parse, as the result is used unchecked.
ComponentSpec config_component(const std::string& id, std::string url, std::string_view bytes,
                               const std::string& version = "1.0.0") {
  ComponentSpec c;
  c.id = id;
  c.kind = ComponentKind::config;
  c.version = *common::parse_semver(version);
  c.install_mode = InstallMode::atomic_file_replace;
  c.logical_path = id;
  c.source.url = std::move(url);
  c.source.size = bytes.size();
  c.integrity.sha256 = sha256_hex(bytes);
  return c;
}

// Wraps a fetcher and keeps how each of its fetches ended.
class RecordingFetcher final : public ArtifactFetcher {
 public:
  explicit RecordingFetcher(std::shared_ptr<const ArtifactFetcher> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::string>> fetch_to_path(const ComponentSource& source, const fs::path& staging,
                                                     FetchCancel cancel) const override {
    auto result = co_await inner_->fetch_to_path(source, staging, std::move(cancel));
    // Taken after the co_await, so the mutex isn't held while the coroutine is suspended; it may
    // resume on another thread, and a mutex must be unlocked by the thread that locked it.
    common::MutexLock lock(mutex_);
    // An empty optional records a success, so each finished fetch leaves exactly one entry, in the
    // order of finishing.
    ended_.emplace_back(source.url, result ? std::optional<DeliveryError>() : result.error());
    co_return result;
  }
  std::vector<std::pair<std::string, std::optional<DeliveryError>>> ended() const {
    common::MutexLock lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    return ended_;
  }

 private:
  std::shared_ptr<const ArtifactFetcher> inner_;
  mutable common::Mutex mutex_;
  // Mutable because the fetch_to_path it overrides is const, yet has to add to the list.
  mutable std::vector<std::pair<std::string, std::optional<DeliveryError>>> ended_
      TAVISCOR_GUARDED_BY(mutex_);
};

class DeliveryBatch : public ::testing::Test {
 protected:
  std::shared_ptr<DeliveryEngine> build(std::shared_ptr<const ArtifactFetcher> fetcher) {
    // One RecordingHost stands in for three of the engine's partners, so a test chooses just the
    // fetcher.
    auto engine = DeliveryEngineBuilder(dir_.path() / "root", std::nullopt)
                      .with_host_actions(host_)
                      .with_secret_store(host_)
                      .with_bundle_updater(host_)
                      .with_artifact_fetcher(std::move(fetcher))
                      .build();
    EXPECT_TRUE(engine);
    return *engine;
  }
  // What the destination folder holds besides the installed files.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Iterating a folder that doesn't exist would throw, and after a refused plan it may never
    // have been made. The order of the names is unspecified, so the tests compare with an empty
    // list only.
    if (!fs::exists(dest())) return out;
    for (const auto& entry : fs::directory_iterator(dest())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".delivery.tmp") || name.ends_with(".delivery-backup")) out.push_back(name);
    }
    return out;
  }
  fs::path dest() const { return dir_.path() / "dest"; }

  // Members are destroyed in reverse order: pool_ joins its threads before dir_ goes, so no pool
  // work outlives the folder it writes to.
  testing::TempDir dir_;
  asio::thread_pool pool_{4};
  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
};

TEST_F(DeliveryBatch, FetchesEndingOnManyThreadsAreAllApplied) {
  auto engine = build(std::make_shared<FilesystemArtifactFetcher>(
      FilesystemFetcherOptions{.blocking_executor = pool_.get_executor()}));
  constexpr int kComponents = 24;
  ActivePaths paths;
  for (int i = 0; i < kComponents; ++i) {
    paths.paths["c" + std::to_string(i)] = (dest() / ("c" + std::to_string(i))).string();
  }
  // Every round changes every component, so each is fetched and swapped in.
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    ReleasePlan plan{"r" + std::to_string(round), {}};
    for (int i = 0; i < kComponents; ++i) {
      const std::string id = "c" + std::to_string(i);
      // Content and version both carry the round: in round 3, c5 holds "c5 of round 3" at version
      // 1.0.3. A file left from an earlier round therefore fails the comparison below.
      const std::string bytes = id + " of round " + std::to_string(round);
      const fs::path source = dir_.path() / "src" / std::to_string(round) / id;
      write_file(source, bytes);
      auto c = config_component(id, "file://" + source.string(), bytes, "1.0." + std::to_string(round));
      c.apply_order = static_cast<std::uint32_t>(i + 1);
      plan.operations.emplace_back(std::move(c));
    }
    // Each round gets its own io_context and four new threads, while the engine, its stored state
    // and the pool carry over from round to round.
    auto summary = run_on_threads(engine->execute_release_plan(plan, paths), 4);
    ASSERT_TRUE(summary) << summary.error().diagnostic();
    EXPECT_EQ(summary->applied_components.size(), static_cast<std::size_t>(kComponents));
    for (int i = 0; i < kComponents; ++i) {
      const std::string id = "c" + std::to_string(i);
      EXPECT_EQ(read_file(dest() / id), id + " of round " + std::to_string(round));
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(DeliveryBatch, AFailedFetchCancelsItsSiblingsBeforeTheExecutionEnds) {
  tools::StandInServer server;
  ASSERT_TRUE(server.start()) << server.error();
  // One transfer that never ends on its own (the low-speed window is far
  // longer than any test) and one that fails at once.
  server.stall("/slow", "a few bytes", 1 << 20);
  server.serve("/missing", "gone", 404);
  HttpFetcherOptions options{.development_mode = true, .caller_run_mode = RunMode::development};
  options.http.low_speed_window = std::chrono::hours(1);
  options.blocking_executor = pool_.get_executor();
  // The execution returns a single error, so the wrapper is what shows how each of the two fetches
  // ended.
  auto fetcher = std::make_shared<RecordingFetcher>(std::make_shared<HttpArtifactFetcher>(options));
  auto engine = build(fetcher);

  ActivePaths paths;
  paths.paths = {{"slow", (dest() / "slow").string()}, {"missing", (dest() / "missing").string()}};
  // Both destinations start with known content, so the checks at the end can show that the failed
  // plan replaced neither file.
  write_file(dest() / "slow", "installed slow");
  write_file(dest() / "missing", "installed missing");
  // Declares the same 1 << 20, or 1,048,576, bytes that were passed to stall above.
  auto slow = config_component("slow", server.base_url() + "/slow", std::string(1 << 20, 'x'));
  slow.apply_order = 1;
  auto missing = config_component("missing", server.base_url() + "/missing", "new");
  // The failing component is second in apply order, so its error has to stop a fetch that belongs
  // to an earlier step.
  missing.apply_order = 2;
  const ReleasePlan plan{"r", {slow, missing}};

  auto failed = run_on_threads(engine->execute_release_plan(plan, paths), 4);
  ASSERT_FALSE(failed);
  // The error reported must be that of the 404, not a side effect of stopping the other fetch.
  EXPECT_EQ(failed.error().kind, DeliveryErrorKind::Http) << failed.error().diagnostic();
  // Both fetches have ended by now, the stalled one through the cancel.
  auto ended = fetcher->ended();
  // Two entries mean that both fetches ran to their end; a fetch abandoned halfway would never
  // reach the line that records it.
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& [url, error] : ended) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(error.has_value());
    if (url.ends_with("/slow")) {
      EXPECT_EQ(*error, fetch_cancelled_error());
    }
  }
  EXPECT_EQ(read_file(dest() / "slow"), "installed slow");
  EXPECT_EQ(read_file(dest() / "missing"), "installed missing");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DeliveryBatch, AnHttpFetchNeedsABlockingExecutor) {
  tools::StandInServer server;
  ASSERT_TRUE(server.start()) << server.error();
  server.serve("/file", "bytes");
  // blocking_executor is left out on purpose; the options are otherwise those of the test above
  // without its long low-speed window.
  auto engine = build(std::make_shared<HttpArtifactFetcher>(
      HttpFetcherOptions{.development_mode = true, .caller_run_mode = RunMode::development}));
  ActivePaths paths;
  paths.paths = {{"file", (dest() / "file").string()}};
  // The temporary plan lives until the end of this full expression, and run_on_threads returns
  // only after the coroutine is done, so the plan outlasts its use.
  auto refused = run_on_threads(
      engine->execute_release_plan(
          ReleasePlan{"r", {config_component("file", server.base_url() + "/file", "bytes")}}, paths),
      1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DeliveryErrorKind::Platform);
  // No request at the server shows that the refusal came before any network traffic, not after a
  // failed transfer.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dest() / "file"));
}

}  // namespace
}  // namespace taviscor::delivery
