// The standard library comes first: Asio's configuration looks at it, and
// every translation unit must see the same configuration.
#include <atomic>
#include <iostream>
#include <map>

#include "taviscor/delivery/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "actions/actions.hpp"
#include "files.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/delivery/integrity.hpp"

namespace taviscor::delivery {

namespace fs = std::filesystem;

namespace {

using files::env_error;

struct StageResult {
  ComponentSpec component;
  fs::path staging;
  fs::path destination;
};

// Brings one component to its staging path beside the destination and checks
// its digest. Runs as its own task; writes only below the staging path and
// the destination's parent.
asio::awaitable<Result<StageResult>> stage_component(std::shared_ptr<const ArtifactFetcher> fetcher,
                                                     ComponentSpec component, ActivePaths paths,
                                                     platform::Env& env, FetchCancel cancel) {
  auto destination = component_destination(component, paths);
  if (!destination) co_return std::unexpected(std::move(destination).error());
  const fs::path parent = destination->parent_path();
  if (parent.empty()) {
    co_return std::unexpected(
        DeliveryError::invalid_plan("component " + component.id + " destination has no parent directory"));
  }
  const fs::path name = destination->filename();
  if (name.empty() || name == "." || name == "..") {
    // Its backup path would be the destination itself.
    co_return std::unexpected(
        DeliveryError::invalid_plan("component " + component.id + " destination has no file name"));
  }
  if (auto made = env.make_dirs(parent); !made) co_return std::unexpected(env_error(made.error()));
  const fs::path staging = staging_path_for(*destination, component.id);
  // Whatever stands there goes, a planted link included, never its target.
  if (auto cleared = clear_path(env, staging); !cleared) co_return std::unexpected(cleared.error());
  auto digest = co_await fetcher->fetch_to_path(component.source, staging, std::move(cancel));
  if (!digest) co_return std::unexpected(std::move(digest).error());
  if (*digest != component.integrity.sha256) {
    co_return std::unexpected(DeliveryError::invalid_plan("component " + component.id +
                                                          " failed integrity verification after fetch"));
  }
  co_return StageResult{std::move(component), staging, std::move(*destination)};
}

// Moves the staged content into place, keeping the previous content at the
// backup path. Returns the backup path when one was made.
Result<std::optional<fs::path>> swap_in_path(platform::Env& env, const fs::path& staging,
                                             const fs::path& destination) {
  const fs::path backup = backup_path_for(destination);
  if (auto removed = remove_path(env, backup); !removed) return std::unexpected(removed.error());
  if (!env.stat(destination)) {
    if (auto renamed = env.rename(staging, destination); !renamed)
      return std::unexpected(env_error(renamed.error()));
    return std::optional<fs::path>{};
  }
  if (auto moved = env.rename(destination, backup); !moved) return std::unexpected(env_error(moved.error()));
  if (auto renamed = env.rename(staging, destination); !renamed) {
    (void)env.rename(backup, destination);
    return std::unexpected(env_error(renamed.error()));
  }
  return std::optional<fs::path>(backup);
}

// Undoes every recorded swap-in, in ascending id order. An entry is
// recorded before its swap-in starts, so it may stand for one that never
// began (the destination is still the previous content), one cut between
// its two renames (only the backup holds the previous content) or one that
// finished. Never fails: a backup that cannot be moved back is reported on
// standard error and the other entries are still restored.
void rollback_from_snapshot(platform::Env& env, const RollbackSnapshot& snapshot) {
  for (const auto& [id, entry] : snapshot.entries) {
    if (!entry.backup_path) {
      // Nothing stood there before: whatever stands there now is new.
      (void)remove_path(env, entry.destination);
      continue;
    }
    // No backup while the staged copy still waits beside the destination:
    // the swap-in never began, and the destination is the previous content.
    if (!env.stat(*entry.backup_path) && env.stat(entry.destination) &&
        env.stat(staging_path_for(entry.destination, id))) {
      continue;
    }
    (void)remove_path(env, entry.destination);
    if (auto restored = env.rename(*entry.backup_path, entry.destination); !restored) {
      std::cerr << "[Delivery Rollback] failed to restore backup for " << id << ": "
                << platform::errno_text(restored.error().code) << "\n";
    }
  }
}

// Two components whose backups would take one name would overwrite each
// other's previous content; a backup that is another component's destination
// would replace it. Components whose destination cannot be found are left to
// the walk, which reports that error.
Result<void> check_backup_paths(const ReleasePlan& plan, const ActivePaths& paths) {
  std::map<fs::path, std::string> backups;
  std::map<fs::path, std::string> destinations;
  for (const auto& operation : plan.operations) {
    const auto* component = std::get_if<ComponentSpec>(&operation);
    if (component == nullptr || component->kind == ComponentKind::app_bundle) continue;
    auto destination = component_destination(*component, paths);
    if (!destination) continue;
    destinations.emplace(destination->lexically_normal(), component->id);
    const fs::path backup = backup_path_for(*destination).lexically_normal();
    auto [at, inserted] = backups.emplace(backup, component->id);
    if (!inserted) {
      return std::unexpected(DeliveryError::invalid_plan("components " + at->second + " and " +
                                                         component->id + " would share the backup path " +
                                                         backup.string()));
    }
  }
  for (const auto& [backup, id] : backups) {
    if (auto clash = destinations.find(backup); clash != destinations.end()) {
      return std::unexpected(DeliveryError::invalid_plan(
          "the backup path of component " + id + " is the destination of component " + clash->second));
    }
  }
  return {};
}

}  // namespace

struct DeliveryEngine::Execution {
  JournalState journal;
  RollbackSnapshot snapshot;
  // Whether the snapshot is on disk. It is written before the first change
  // it would have to undo (a swap-in, a release state other than the one it
  // returns to), so a run that changes neither writes none.
  bool snapshot_saved = false;
  ReleaseState working;
  ActivePaths paths;
  std::vector<std::string> applied;
  std::vector<std::string> completed_actions;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};

asio::awaitable<Result<ExecutionSummary>> DeliveryEngine::execute_release_plan(const ReleasePlan& plan,
                                                                               ActivePaths paths) const {
  // One execution per delivery root at a time: another flow's execution is
  // waited for (at most the lock wait), never interleaved with.
  auto lock = layout_.lock();
  if (!lock && lock_wait_ > std::chrono::milliseconds(0)) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = env().monotonic_now() + lock_wait_;
    while (!lock && env().monotonic_now() < until) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
      lock = layout_.lock();
    }
  }
  if (!lock) co_return std::unexpected(std::move(lock).error());
  if (auto checked = check_backup_paths(plan, paths); !checked) co_return std::unexpected(checked.error());

  // A run that was cut off (the process died) is undone first, whole: this
  // run starts from the last good release, and a failure of it falls back
  // to that release, never to a mix of two.
  if (auto recovered = recover_interrupted_execution(); !recovered)
    co_return std::unexpected(recovered.error());

  Execution run;
  auto journal = layout_.load_journal();
  if (!journal) co_return std::unexpected(std::move(journal).error());
  run.journal = std::move(*journal);
  auto previous = layout_.load_release_state();
  if (!previous) co_return std::unexpected(std::move(previous).error());
  run.snapshot = RollbackSnapshot{plan.release_id, std::move(*previous), {}};
  run.journal.completed_action_ids.clear();
  run.journal.last_completed_step.reset();
  run.journal.active_plan_id = plan.release_id;
  // The snapshot is what undoes a cut-off run; the journal only records it,
  // so its records during the run need no flush. The last one, after a
  // commit that removed a snapshot, is flushed.
  if (auto saved = layout_.save_journal(run.journal, platform::Flush::ordered); !saved)
    co_return std::unexpected(saved.error());
  auto working = layout_.load_release_state();
  if (!working) co_return std::unexpected(std::move(working).error());
  run.working = std::move(*working);
  run.paths = std::move(paths);

  for (const auto& operation : plan.operations) {
    const auto* component = std::get_if<ComponentSpec>(&operation);
    if (component == nullptr || component->kind == ComponentKind::app_bundle) continue;
    auto apply = co_await should_apply_component(*component, run.working, run.paths);
    if (!apply) co_return std::unexpected(std::move(apply).error());
    if (*apply) ++run.total;
  }

  auto walked = co_await run_plan_inner(plan, run);
  if (!walked) {
    rollback_from_snapshot(env(), run.snapshot);
    // The snapshot goes only once the previous state is back: a failure in
    // between leaves it for the next run's recovery.
    if (layout_.save_release_state(run.snapshot.previous_release_state)) {
      if (layout_.delete_rollback_snapshot()) {
        run.journal.active_plan_id.reset();
        run.journal.completed_action_ids.clear();
        run.journal.pending_bundle_update = false;
        (void)layout_.save_journal(run.journal);
      }
    }
    co_return std::unexpected(std::move(walked).error());
  }

  // The commit: once the snapshot is gone the new release stands; the
  // backups are removed only once its removal is on disk (a run cut off
  // before, or a power cut that brings the snapshot back, still has them).
  if (run.snapshot_saved && layout_.delete_rollback_snapshot() && layout_.sync_state_dir()) {
    for (const auto& [id, entry] : run.snapshot.entries) {
      if (entry.backup_path) (void)remove_path(env(), *entry.backup_path);
    }
  }
  const bool commit_bundle = run.journal.pending_bundle_update;
  run.journal.pending_bundle_update = false;
  run.journal.active_plan_id.reset();
  run.journal.completed_action_ids.clear();
  // Without a snapshot a journal record lost to a power cut names a run
  // that changed nothing; the next run's recovery clears it.
  (void)layout_.save_journal(
      run.journal, run.snapshot_saved || commit_bundle ? platform::Flush::durable : platform::Flush::ordered);
  if (commit_bundle) {
    auto committed = co_await bundle_updater_->commit_bundle_update();
    if (!committed) co_return std::unexpected(std::move(committed).error());
  }
  co_return ExecutionSummary{plan.release_id, std::move(run.applied), std::move(run.completed_actions),
                             std::move(run.paths)};
}

Result<void> DeliveryEngine::save_working_state(Execution& run) const {
  // A release state other than the one the snapshot returns to is a change
  // a cut-off run must undo: the snapshot is on disk before it.
  if (!run.snapshot_saved && run.working != run.snapshot.previous_release_state) {
    if (auto saved = layout_.save_rollback_snapshot(run.snapshot); !saved) return saved;
    run.snapshot_saved = true;
  }
  return layout_.save_release_state(run.working);
}

Result<ReleaseState> DeliveryEngine::load_settled_release_state() const {
  if (auto lock = layout_.lock()) {
    if (auto recovered = recover_interrupted_execution(); !recovered)
      return std::unexpected(std::move(recovered).error());
  }
  return layout_.load_release_state();
}

Result<void> DeliveryEngine::recover_interrupted_execution() const {
  auto snapshot = layout_.load_rollback_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  auto journal = layout_.load_journal();
  if (!journal) return std::unexpected(std::move(journal).error());
  if (*snapshot) {
    std::cerr << "[Delivery Recovery] undoing the interrupted execution of " << (*snapshot)->release_id
              << "\n";
    rollback_from_snapshot(env(), **snapshot);
    if (auto saved = layout_.save_release_state((*snapshot)->previous_release_state); !saved) return saved;
    if (auto deleted = layout_.delete_rollback_snapshot(); !deleted) return deleted;
  }
  if (journal->active_plan_id || journal->pending_bundle_update || !journal->completed_action_ids.empty()) {
    journal->active_plan_id.reset();
    journal->last_completed_step.reset();
    journal->completed_action_ids.clear();
    journal->pending_bundle_update = false;
    if (auto saved = layout_.save_journal(*journal); !saved) return saved;
  }
  return {};
}

asio::awaitable<Result<void>> DeliveryEngine::run_plan_inner(const ReleasePlan& plan, Execution& run) const {
  const ActionExecutionContext context{run.paths, host_actions_, secret_store_, &env()};
  std::size_t at = 0;
  while (at < plan.operations.size()) {
    if (const auto* action = std::get_if<ActionSpec>(&plan.operations[at])) {
      auto done = co_await execute_action(context, *action);
      if (!done) co_return done;
      run.completed_actions.push_back(action->id);
      run.journal.completed_action_ids.insert(action->id);
      run.journal.last_completed_step = action->id;
      if (auto saved = layout_.save_journal(run.journal, platform::Flush::ordered); !saved) co_return saved;
      if (auto saved = save_working_state(run); !saved) co_return saved;
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < plan.operations.size() && std::holds_alternative<ComponentSpec>(plan.operations[end])) ++end;
    auto batch = co_await run_component_batch(plan, at, end, run);
    if (!batch) co_return batch;
    at = end;
  }
  run.working.release_id = plan.release_id;
  run.paths.release_id = plan.release_id;
  if (auto saved = layout_.save_active_paths(run.paths, active_paths_path_); !saved) co_return saved;
  if (auto saved = save_working_state(run); !saved) co_return saved;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DeliveryEngine::run_component_batch(const ReleasePlan& plan, std::size_t first,
                                                                  std::size_t end, Execution& run) const {
  // The fetch tasks end on whichever thread their blocking work hands them
  // back to (any worker of a multi-threaded runtime) while the walk waits on
  // the channel: it must take sends from several threads at once.
  using StageChannel = asio::experimental::concurrent_channel<void(asio::error_code, Result<StageResult>)>;
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t size = end - first;
  // Buffered for every task, so a finished task never waits for the walk.
  auto results = std::make_shared<StageChannel>(executor, size);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // An abandoned walk (its coroutine destroyed) stops the tasks it leaves.
  struct Cancel {
    std::shared_ptr<StageChannel> results;
    std::shared_ptr<std::atomic<bool>> cancelled;
    ~Cancel() {
      cancelled->store(true, std::memory_order_release);
      results->close();
    }
  } cancel_on_exit{results, cancelled};

  std::optional<DeliveryError> failure;
  std::string last_id;
  std::size_t spawned = 0;
  std::vector<std::pair<std::string, fs::path>> staging_paths;  // of the spawned fetches
  platform::Env& file_env = env();
  for (std::size_t i = first; i < end && !failure; ++i) {
    const auto& component = std::get<ComponentSpec>(plan.operations[i]);
    last_id = component.id;
    auto apply = co_await should_apply_component(component, run.working, run.paths);
    if (!apply) {
      failure = std::move(apply).error();
      break;
    }
    if (!*apply) continue;
    if (component.kind == ComponentKind::app_bundle) {
      auto prepared = co_await bundle_updater_->prepare_bundle_update(component.source.url,
                                                                      component.source.signature_url);
      if (!prepared) {
        failure = std::move(prepared).error();
        break;
      }
      run.applied.push_back(component.id);
      run.journal.pending_bundle_update = true;
      if (auto saved = layout_.save_journal(run.journal); !saved) failure = std::move(saved).error();
      continue;
    }
    if (!artifact_fetcher_) {
      failure = DeliveryError::invalid_plan("component " + component.id + " requires an artifact fetcher");
      break;
    }
    if (auto destination = component_destination(component, run.paths)) {
      staging_paths.emplace_back(component.id, staging_path_for(*destination, component.id));
    }
    asio::co_spawn(
        executor,
        [fetcher = artifact_fetcher_, component, paths = run.paths, &file_env, results,
         cancelled]() -> asio::awaitable<void> {
          Result<StageResult> outcome = std::unexpected(fetch_cancelled_error());
          try {
            if (!cancelled->load(std::memory_order_acquire)) {
              outcome = co_await stage_component(fetcher, component, paths, file_env, cancelled);
            }
          } catch (const std::exception& ex) {
            outcome = std::unexpected(
                DeliveryError::platform(std::string("component fetch task panicked: ") + ex.what()));
          } catch (...) {
            outcome =
                std::unexpected(DeliveryError::platform("component fetch task panicked: unknown exception"));
          }
          (void)results->try_send(asio::error_code{}, std::move(outcome));
        },
        asio::detached);
    ++spawned;
  }

  std::size_t received = 0;
  while (!failure && received < spawned) {
    Result<StageResult> staged = co_await results->async_receive(asio::use_awaitable);
    ++received;
    if (!staged) {
      failure = std::move(staged).error();
      break;
    }
    const std::string& id = staged->component.id;
    // Recorded before the swap-in starts: a run cut off anywhere in it is
    // undone from the snapshot.
    const bool had_previous = file_env.stat(staged->destination).has_value();
    run.snapshot.entries.insert_or_assign(
        id, RollbackEntry{common::replace_invalid_utf8(staged->destination.string()),
                          had_previous ? std::optional<std::string>(common::replace_invalid_utf8(
                                             backup_path_for(staged->destination).string()))
                                       : std::nullopt});
    // On a failure here the staged copy stays: the rollback tells by it that
    // the swap-in never began.
    if (auto saved = layout_.save_rollback_snapshot(run.snapshot); !saved) {
      failure = std::move(saved).error();
      break;
    }
    run.snapshot_saved = true;
    auto backup = swap_in_path(file_env, staged->staging, staged->destination);
    if (!backup) {
      failure = std::move(backup).error();
      break;
    }
    run.applied.push_back(id);
    run.working.installed_components.insert_or_assign(
        id, InstalledComponent{id, staged->component.version.to_string()});
    ++run.completed;
    notify_progress(run.completed, run.total);
  }

  if (failure) {
    // The rest of the batch is no longer wanted: its transfers stop at their
    // next check of the flag, and the walk waits for each of them, so no
    // fetch still writes below the root once the execution has ended and
    // released its lock (a retry reuses the same staging paths).
    cancelled->store(true, std::memory_order_release);
    for (; received < spawned; ++received) {
      (void)co_await results->async_receive(asio::use_awaitable);
    }
    // What the fetches left that no swap-in took: the snapshot's entries keep
    // theirs, by which the rollback tells a swap-in that never began.
    for (const auto& [id, staging] : staging_paths) {
      if (!run.snapshot.entries.contains(id)) (void)clear_path(file_env, staging);
    }
    co_return std::unexpected(std::move(*failure));
  }
  if (end > first) {
    run.journal.last_completed_step = last_id;
    if (auto saved = layout_.save_journal(run.journal, platform::Flush::ordered); !saved) co_return saved;
    if (auto saved = save_working_state(run); !saved) co_return saved;
  }
  co_return Result<void>{};
}

}  // namespace taviscor::delivery
