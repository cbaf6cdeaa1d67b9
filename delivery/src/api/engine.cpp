#include "taviscor/delivery/engine.hpp"

#include <mutex>

#include "taviscor/delivery/integrity.hpp"

namespace taviscor::delivery {

namespace fs = std::filesystem;

DeliveryEngineBuilder::DeliveryEngineBuilder(fs::path root, std::optional<fs::path> active_paths_path)
    : root_(std::move(root)),
      active_paths_path_(std::move(active_paths_path)),
      secret_store_(std::make_shared<NoopSecretStore>()),
      host_actions_(std::make_shared<NoopHostActions>()),
      bundle_updater_(std::make_shared<NoopBundleUpdater>()) {}

DeliveryEngineBuilder& DeliveryEngineBuilder::with_manifest_backend(
    std::shared_ptr<const ManifestBackend> backend) {
  manifest_backend_ = std::move(backend);
  return *this;
}
DeliveryEngineBuilder& DeliveryEngineBuilder::with_artifact_fetcher(
    std::shared_ptr<const ArtifactFetcher> fetcher) {
  artifact_fetcher_ = std::move(fetcher);
  return *this;
}
DeliveryEngineBuilder& DeliveryEngineBuilder::with_secret_store(std::shared_ptr<SecretStore> store) {
  secret_store_ = std::move(store);
  return *this;
}
DeliveryEngineBuilder& DeliveryEngineBuilder::with_host_actions(std::shared_ptr<HostActions> actions) {
  host_actions_ = std::move(actions);
  return *this;
}
DeliveryEngineBuilder& DeliveryEngineBuilder::with_bundle_updater(std::shared_ptr<BundleUpdater> updater) {
  bundle_updater_ = std::move(updater);
  return *this;
}
DeliveryEngineBuilder& DeliveryEngineBuilder::with_progress_callback(ProgressCallback callback) {
  progress_callback_ = std::move(callback);
  return *this;
}
DeliveryEngineBuilder& DeliveryEngineBuilder::with_env(platform::Env* env) {
  env_ = env;
  return *this;
}
DeliveryEngineBuilder& DeliveryEngineBuilder::with_lock_wait(std::chrono::milliseconds wait) {
  lock_wait_ = wait;
  return *this;
}

Result<std::shared_ptr<DeliveryEngine>> DeliveryEngineBuilder::build() {
  platform::Env& env = platform::env_or_default(env_);
  for (const fs::path& dir : {root_ / "state", root_ / "cache" / "downloads", root_ / "installs",
                              root_ / "active", root_ / "runtime"}) {
    if (auto made = env.make_dirs(dir); !made)
      return std::unexpected(DeliveryError::io(made.error().message()));
  }
  return std::make_shared<DeliveryEngine>(std::move(*this));
}

DeliveryEngine::DeliveryEngine(DeliveryEngineBuilder&& builder)
    : root_(std::move(builder.root_)),
      active_paths_path_(std::move(builder.active_paths_path_)),
      manifest_backend_(std::move(builder.manifest_backend_)),
      artifact_fetcher_(std::move(builder.artifact_fetcher_)),
      secret_store_(std::move(builder.secret_store_)),
      host_actions_(std::move(builder.host_actions_)),
      bundle_updater_(std::move(builder.bundle_updater_)),
      env_(builder.env_),
      lock_wait_(builder.lock_wait_),
      layout_(root_, env_),
      progress_callback_(std::move(builder.progress_callback_)) {}

platform::Env& DeliveryEngine::env() const { return platform::env_or_default(env_); }

void DeliveryEngine::set_progress_callback(ProgressCallback callback) const {
  common::WriterLock lock(progress_mutex_);
  progress_callback_ = std::move(callback);
}

void DeliveryEngine::notify_progress(std::uint64_t completed, std::uint64_t total) const {
  common::ReaderLock lock(progress_mutex_);
  if (progress_callback_) progress_callback_(completed, total);
}

asio::awaitable<Result<std::optional<ReleasePlan>>> DeliveryEngine::fetch_release_plan() const {
  if (!manifest_backend_) co_return std::optional<ReleasePlan>{};
  auto manifest = co_await manifest_backend_->fetch_manifest();
  if (!manifest) co_return std::unexpected(std::move(manifest).error());
  auto plan = ReleasePlan::from_manifest(*manifest);
  if (!plan) co_return std::unexpected(std::move(plan).error());
  co_return std::optional<ReleasePlan>(std::move(*plan));
}

asio::awaitable<Result<std::optional<ApplyReason>>> DeliveryEngine::component_apply_reason(
    const ComponentSpec& component, const ReleaseState& state, const ActivePaths& paths) const {
  using Reason = std::optional<ApplyReason>;
  const std::string version = component.version.to_string();
  if (component.kind == ComponentKind::app_bundle) {
    auto current = co_await bundle_updater_->current_bundle_version();
    if (!current) co_return std::unexpected(std::move(current).error());
    co_return version != *current ? Reason(ApplyReason::VersionChanged) : Reason();
  }
  const auto installed = state.installed_components.find(component.id);
  if (installed == state.installed_components.end()) co_return Reason(ApplyReason::MissingInstall);
  auto destination = component_destination(component, paths);
  if (!destination) co_return std::unexpected(std::move(destination).error());
  // Links followed: what stands at the destination is what runs.
  if (!env().stat_target(*destination)) co_return Reason(ApplyReason::MissingActiveArtifact);
  if (installed->second.version != version) {
    co_return Reason(component.kind == ComponentKind::config ? ApplyReason::IntegrityMismatch
                                                             : ApplyReason::VersionChanged);
  }
  if (component.kind == ComponentKind::config) {
    // A file that cannot be read is reported as such: it is no evidence of
    // a mismatch, nor of a match.
    auto digest = compute_path_sha256(env(), *destination);
    if (!digest) co_return std::unexpected(std::move(digest).error());
    if (*digest != component.integrity.sha256) co_return Reason(ApplyReason::IntegrityMismatch);
  }
  co_return Reason();
}

asio::awaitable<Result<bool>> DeliveryEngine::should_apply_component(const ComponentSpec& component,
                                                                     const ReleaseState& state,
                                                                     const ActivePaths& paths) const {
  auto reason = co_await component_apply_reason(component, state, paths);
  if (!reason) co_return std::unexpected(std::move(reason).error());
  co_return reason->has_value();
}

asio::awaitable<Result<ReleaseAssessment>> DeliveryEngine::assess_release_plan(
    const ReleasePlan& plan, const ActivePaths& paths) const {
  auto state = layout_.load_release_state();
  if (!state) co_return std::unexpected(std::move(state).error());
  ReleaseAssessment assessment;
  assessment.release_id = plan.release_id;
  for (const auto& operation : plan.operations) {
    const auto* component = std::get_if<ComponentSpec>(&operation);
    if (component == nullptr) continue;
    auto reason = co_await component_apply_reason(*component, *state, paths);
    if (!reason) co_return std::unexpected(std::move(reason).error());
    if (!*reason) continue;
    assessment.components.push_back(component->id);
    assessment.reasons.emplace_back(component->id, **reason);
    if (**reason != ApplyReason::VersionChanged) assessment.forced_apply = true;
  }
  assessment.requires_apply = !assessment.components.empty();
  co_return assessment;
}

}  // namespace taviscor::delivery
