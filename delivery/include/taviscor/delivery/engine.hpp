#pragma once

// The delivery engine: keeps the application's runtime components at the
// versions a signed release manifest names.
//
//   auto engine = DeliveryEngineBuilder(root, std::nullopt)
//                     .with_manifest_backend(manifest_source)
//                     .with_artifact_fetcher(artifact_source)
//                     .with_host_actions(host)
//                     .build();
//   auto plan = co_await engine->fetch_release_plan();          // none without a source
//   auto assessment = co_await engine->assess_release_plan(**plan, paths);
//   auto summary = co_await engine->execute_release_plan(**plan, paths);
//
// An execution stages each run of consecutive components at once (every
// fetch on its own task) and swaps them in as they finish, runs actions in
// order against the host, writes the registry and the release state, and on
// any failure undoes its swap-ins and restores the previous release state;
// the caller gets the error of the failed step. It holds the delivery root's
// lock throughout: a second execution on the same root fails with the
// lock's error, at once or after the builder's lock wait. An execution the
// process did not live to finish is undone, whole, before the next one
// starts.
//
// The engine starts no threads: its operations run on the awaiting
// coroutine's executor; fetchers move their blocking work to the executor
// they were given. Operations take the engine by const reference and may run
// at the same time, except two executions (refused by the lock).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/delivery/error.hpp"
#include "taviscor/delivery/fetcher.hpp"
#include "taviscor/delivery/host.hpp"
#include "taviscor/delivery/manifest_source.hpp"
#include "taviscor/delivery/plan.hpp"
#include "taviscor/delivery/state.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::delivery {

// (completed, total) after each component swap-in. Runs under the read side
// of the engine's callback lock: it must not block for long nor call
// `set_progress_callback`.
using ProgressCallback = std::function<void(std::uint64_t completed, std::uint64_t total)>;

struct ExecutionSummary {
  std::string release_id;
  std::vector<std::string> applied_components;  // in the order they were applied
  std::vector<std::string> completed_actions;   // in plan order
  ActivePaths active_paths;                     // stamped with the release id, as written
};

class DeliveryEngine;

class DeliveryEngineBuilder {
 public:
  // Touches no file. `active_paths_path`: where the registry is written
  // (none: the registry's own default).
  DeliveryEngineBuilder(std::filesystem::path root, std::optional<std::filesystem::path> active_paths_path);

  DeliveryEngineBuilder& with_manifest_backend(std::shared_ptr<const ManifestBackend> backend);
  DeliveryEngineBuilder& with_artifact_fetcher(std::shared_ptr<const ArtifactFetcher> fetcher);
  DeliveryEngineBuilder& with_secret_store(std::shared_ptr<SecretStore> store);
  DeliveryEngineBuilder& with_host_actions(std::shared_ptr<HostActions> actions);
  DeliveryEngineBuilder& with_bundle_updater(std::shared_ptr<BundleUpdater> updater);
  DeliveryEngineBuilder& with_progress_callback(ProgressCallback callback);
  // The file-system seam for state files and swap-ins; nullptr: the real system.
  DeliveryEngineBuilder& with_env(platform::Env* env);
  // How long an execution waits for another one on the same root to end
  // before it fails with the lock's error (default: not at all).
  DeliveryEngineBuilder& with_lock_wait(std::chrono::milliseconds wait);

  // Creates state, cache/downloads, installs, active and runtime under the
  // root (Io for the first that fails; later ones are not tried).
  [[nodiscard]] Result<std::shared_ptr<DeliveryEngine>> build();

 private:
  friend class DeliveryEngine;
  std::filesystem::path root_;
  std::optional<std::filesystem::path> active_paths_path_;
  std::shared_ptr<const ManifestBackend> manifest_backend_;
  std::shared_ptr<const ArtifactFetcher> artifact_fetcher_;
  std::shared_ptr<SecretStore> secret_store_;
  std::shared_ptr<HostActions> host_actions_;
  std::shared_ptr<BundleUpdater> bundle_updater_;
  ProgressCallback progress_callback_;
  platform::Env* env_ = nullptr;
  std::chrono::milliseconds lock_wait_{0};
};

class DeliveryEngine {
 public:
  explicit DeliveryEngine(DeliveryEngineBuilder&& builder);

  [[nodiscard]] const StorageLayout& layout() const { return layout_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  void set_progress_callback(ProgressCallback callback) const;
  void notify_progress(std::uint64_t completed, std::uint64_t total) const;

  // None when the engine has no manifest source.
  [[nodiscard]] asio::awaitable<Result<std::optional<ReleasePlan>>> fetch_release_plan() const;
  [[nodiscard]] asio::awaitable<Result<ReleaseAssessment>> assess_release_plan(
      const ReleasePlan& plan, const ActivePaths& paths) const;
  [[nodiscard]] asio::awaitable<Result<std::optional<ApplyReason>>> component_apply_reason(
      const ComponentSpec& component, const ReleaseState& state, const ActivePaths& paths) const;
  [[nodiscard]] asio::awaitable<Result<bool>> should_apply_component(const ComponentSpec& component,
                                                                     const ReleaseState& state,
                                                                     const ActivePaths& paths) const;
  [[nodiscard]] asio::awaitable<Result<ExecutionSummary>> execute_release_plan(const ReleasePlan& plan,
                                                                               ActivePaths paths) const;
  // The release state as the last finished execution left it: an execution
  // the process did not live to finish is undone first, as the next
  // execution would (what a flow that falls back on the installed release
  // reads, never the half-applied state of a killed run). While another
  // execution holds the root's lock, the state is read as it stands.
  [[nodiscard]] Result<ReleaseState> load_settled_release_state() const;

  [[nodiscard]] const std::shared_ptr<HostActions>& host_actions() const { return host_actions_; }
  [[nodiscard]] const std::shared_ptr<SecretStore>& secret_store() const { return secret_store_; }
  [[nodiscard]] const std::shared_ptr<BundleUpdater>& bundle_updater() const { return bundle_updater_; }

 private:
  struct Execution;
  // Undoes an execution the process did not live to finish (its rollback
  // snapshot still stands) and clears its journal.
  [[nodiscard]] Result<void> recover_interrupted_execution() const;
  [[nodiscard]] Result<void> save_working_state(Execution& run) const;
  [[nodiscard]] asio::awaitable<Result<void>> run_plan_inner(const ReleasePlan& plan, Execution& run) const;
  [[nodiscard]] asio::awaitable<Result<void>> run_component_batch(const ReleasePlan& plan, std::size_t first,
                                                                  std::size_t end, Execution& run) const;
  [[nodiscard]] platform::Env& env() const;

  std::filesystem::path root_;
  std::optional<std::filesystem::path> active_paths_path_;
  std::shared_ptr<const ManifestBackend> manifest_backend_;
  std::shared_ptr<const ArtifactFetcher> artifact_fetcher_;
  std::shared_ptr<SecretStore> secret_store_;
  std::shared_ptr<HostActions> host_actions_;
  std::shared_ptr<BundleUpdater> bundle_updater_;
  platform::Env* env_;
  std::chrono::milliseconds lock_wait_;
  StorageLayout layout_;
  mutable common::SharedMutex progress_mutex_;
  mutable ProgressCallback progress_callback_ TAVISCOR_GUARDED_BY(progress_mutex_);
};

}  // namespace taviscor::delivery
