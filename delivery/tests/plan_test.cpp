#include "taviscor/delivery/plan.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/delivery_test_support.hpp"
#include "support/recording_host.hpp"
#include "support/run_task.hpp"
#include "taviscor/delivery/engine.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace taviscor::delivery {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run;
using testing::write_file;

ComponentSpec component(std::string id, ComponentKind kind, std::uint32_t order,
                        std::string version = "1.0.0") {
  ComponentSpec c;
  c.id = std::move(id);
  c.kind = kind;
  c.apply_order = order;
  c.version = *common::parse_semver(version);
  c.source.url = "file:///nowhere";
  c.integrity.sha256 = std::string(64, '0');
  return c;
}

ActionSpec action(std::string id, std::uint32_t order, ActionKindTag tag = ActionKindTag::Healthcheck) {
  ActionSpec a;
  a.id = std::move(id);
  a.apply_order = order;
  a.kind.tag = tag;
  return a;
}

TEST(ReleasePlan, OrdersByApplyOrderAndRefusesARepeatedOne) {
  ReleaseManifest m;
  m.release_id = "r";
  m.components = {component("a", ComponentKind::model, 270), component("b", ComponentKind::model, 200),
                  component("c", ComponentKind::model, 280)};
  m.actions = {action("x", 10), action("y", 300)};
  auto plan = ReleasePlan::from_manifest(m);
  ASSERT_TRUE(plan);
  std::vector<std::uint32_t> orders;
  for (const auto& op : plan->operations) orders.push_back(apply_order_of(op));
  EXPECT_EQ(orders, (std::vector<std::uint32_t>{10, 200, 270, 280, 300}));

  m.components = {component("a", ComponentKind::model, 40)};
  m.actions = {action("x", 40), action("y", 20), action("z", 20)};
  EXPECT_EQ(ReleasePlan::from_manifest(m).error().detail, "duplicate apply_order in plan: 20");
}

TEST(ComponentPaths, DestinationStagingAndBackupFollowTheirRules) {
  ActivePaths paths;
  paths.paths = {{"pipeline_config_path", "/c/config/taviscor_pipeline.toml"},
                 {"mitm_worker_config_dir", "/c/mitm"},
                 {"model_root", "/m"},
                 {"own", "/o/x"}};
  const std::pair<std::string, std::string> found[] = {
      {"config-pack.pipeline", "/c/config/taviscor_pipeline.toml"},
      {"config-pack.mitm-worker", "/c/mitm"},
      {"model-pack.pii-ner", "/m/pii-ner"},
      {"model-pack.a/b", "/m/a/b"},
  };
  for (const auto& [id, path] : found) {
    EXPECT_EQ(*component_destination(component(id, ComponentKind::model, 1), paths), fs::path(path)) << id;
  }
  auto own = component("anything", ComponentKind::config, 1);
  own.logical_path = "own";
  EXPECT_EQ(*component_destination(own, paths), fs::path("/o/x"));
  own.logical_path = "missing";
  EXPECT_EQ(component_destination(own, paths).error(), DeliveryError::path_not_found("missing"));
  for (const char* id : {"config-pack.mitm-worker.ai-extract-req-patterns", "model-pack.", "model-pack..",
                         "model-pack.a/../..", "model-pack./x", "model-pack.a//b", "other"}) {
    EXPECT_EQ(component_destination(component(id, ComponentKind::model, 1), paths).error(),
              DeliveryError::component_not_found(id))
        << id;
  }
  EXPECT_EQ(component_destination(component("model-pack.x", ComponentKind::model, 1), ActivePaths{}).error(),
            DeliveryError::path_not_found("model_root"));

  EXPECT_EQ(staging_path_for("/c/config/taviscor_pipeline.toml", "config-pack.pipeline"),
            fs::path("/c/config/.taviscor_pipeline.toml.config_pack_pipeline.delivery.tmp"));
  EXPECT_EQ(staging_path_for("/c/x", "\u00e9t\u00e9"), fs::path("/c/.x._t_.delivery.tmp"));
  EXPECT_EQ(backup_path_for("/c/config/taviscor_pipeline.toml"),
            fs::path("/c/config/taviscor_pipeline.delivery-backup"));
  EXPECT_EQ(backup_path_for("/m/converted"), fs::path("/m/converted.delivery-backup"));
  EXPECT_EQ(backup_path_for("/m/.hidden"), fs::path("/m/.hidden.delivery-backup"));
  EXPECT_EQ(backup_path_for("/m/a.tar.gz"), fs::path("/m/a.tar.delivery-backup"));
}

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<DeliveryEngine> build(std::shared_ptr<const ArtifactFetcher> fetcher = nullptr) {
    auto engine = DeliveryEngineBuilder(dir_.path() / "root", std::nullopt)
                      .with_host_actions(host_)
                      .with_secret_store(host_)
                      .with_bundle_updater(host_)
                      .with_artifact_fetcher(std::move(fetcher))
                      .build();
    EXPECT_TRUE(engine);
    return *engine;
  }
  testing::TempDir dir_;
  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
};

// A configuration that cannot be read while its digest is checked is
// reported with what failed: no mismatch (which would reinstall it), no
// match (which would keep it unchecked).
TEST_F(EngineTest, AFailingReadDuringTheIntegrityCheckIsReported) {
  platform::SimEnv env({.root = dir_.path() / "sim"});
  auto engine = DeliveryEngineBuilder(dir_.path() / "root", std::nullopt)
                    .with_host_actions(host_)
                    .with_secret_store(host_)
                    .with_bundle_updater(host_)
                    .with_env(&env)
                    .build();
  ASSERT_TRUE(engine);
  const fs::path file = dir_.path() / "dest" / "config.toml";
  write_file(file, "cfg");
  ActivePaths paths;
  paths.paths = {{"cfg", file.string()}};
  ReleaseState state;
  state.installed_components["config"] = {"config", "1.0.0"};
  auto config = component("config", ComponentKind::config, 1);
  config.logical_path = "cfg";
  config.integrity.sha256 = sha256_hex("cfg");

  for (const platform::Op op : {platform::Op::open, platform::Op::read}) {
    SCOPED_TRACE(std::string(platform::op_text(op)));
    env.fail_next(op, EIO, file.string());
    auto reason = run((*engine)->component_apply_reason(config, state, paths));
    ASSERT_FALSE(reason);
    EXPECT_EQ(reason.error().kind, DeliveryErrorKind::Io);
    EXPECT_NE(reason.error().detail.find(file.string()), std::string::npos) << reason.error().detail;
  }
  EXPECT_EQ(*run((*engine)->component_apply_reason(config, state, paths)), std::optional<ApplyReason>());
}

TEST_F(EngineTest, BuildMakesTheRootFoldersOrStopsAtTheFirstFailure) {
  auto engine = DeliveryEngineBuilder(dir_.path() / "fresh", std::nullopt).build();
  ASSERT_TRUE(engine);
  for (const char* sub : {"state", "cache/downloads", "installs", "active", "runtime"}) {
    EXPECT_TRUE(fs::is_directory(dir_.path() / "fresh" / sub)) << sub;
  }
  EXPECT_FALSE(run((*engine)->fetch_release_plan()).value().has_value());
  EXPECT_EQ(*run(NoopBundleUpdater().current_bundle_version()), "0.0.0");

  write_file(dir_.path() / "blocked" / "state", "a file");
  auto blocked = DeliveryEngineBuilder(dir_.path() / "blocked", std::nullopt).build();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, DeliveryErrorKind::Io);
  EXPECT_FALSE(fs::exists(dir_.path() / "blocked" / "cache"));

  std::vector<std::string> seen;
  (*engine)->notify_progress(1, 2);
  (*engine)->set_progress_callback([&](std::uint64_t, std::uint64_t) { seen.push_back("first"); });
  (*engine)->set_progress_callback(
      [&](std::uint64_t a, std::uint64_t b) { seen.push_back(std::to_string(a) + "/" + std::to_string(b)); });
  (*engine)->notify_progress(1, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"1/2"});
}

TEST_F(EngineTest, AssessmentGivesEachComponentItsReason) {
  auto engine = build();
  const fs::path dest = dir_.path() / "dest";
  write_file(dest / "config.toml", "cfg");
  write_file(dest / "model" / "w", "w");
  ActivePaths paths;
  paths.paths = {{"cfg", (dest / "config.toml").string()},
                 {"model", (dest / "model").string()},
                 {"gone", (dest / "gone").string()}};
  ReleaseState state;
  const auto installed = [&](std::string id, std::string version) {
    state.installed_components[id] = {id, version};
  };
  ASSERT_TRUE(engine->layout().save_release_state(state));

  auto config = component("config", ComponentKind::config, 1);
  config.logical_path = "cfg";
  config.integrity.sha256 = sha256_hex("cfg");
  auto model = component("model", ComponentKind::model, 2, "2026.4.11-dev.20260411t153550z");
  model.logical_path = "model";
  auto gone = component("gone", ComponentKind::auxiliary_tool, 3, "2.0.0");
  gone.logical_path = "gone";
  auto bundle = component("app", ComponentKind::app_bundle, 4, "0.1.2");

  using Reason = std::optional<ApplyReason>;
  const auto reason = [&](const ComponentSpec& c) {
    return *run(engine->component_apply_reason(c, state, paths));
  };
  EXPECT_EQ(reason(config), Reason(ApplyReason::MissingInstall));
  installed("config", "1.0.0");
  installed("model", "2026.4.5-dev.20260405t083522z");
  installed("gone", "1.0.0");
  EXPECT_EQ(reason(config), Reason());
  EXPECT_EQ(reason(model), Reason(ApplyReason::VersionChanged));
  EXPECT_EQ(reason(gone), Reason(ApplyReason::MissingActiveArtifact));
  EXPECT_EQ(reason(bundle), Reason(ApplyReason::VersionChanged));
  host_->bundle_version = "0.1.2";
  EXPECT_EQ(reason(bundle), Reason());
  write_file(dest / "config.toml", "edited by hand");
  EXPECT_EQ(reason(config), Reason(ApplyReason::IntegrityMismatch));
  installed("model", "2026.4.11-dev.20260411t153550z");
  write_file(dest / "model" / "w", "edited");
  EXPECT_EQ(reason(model), Reason());  // models are not hashed
  auto versioned = config;
  versioned.version = *common::parse_semver("1.0.0+build.2");
  EXPECT_EQ(reason(versioned), Reason(ApplyReason::IntegrityMismatch));

  ReleasePlan plan{"r", {model, action("a", 5)}};
  ASSERT_TRUE(engine->layout().save_release_state(state));
  auto assessment = run(engine->assess_release_plan(plan, paths));
  EXPECT_FALSE(assessment->requires_apply);
  plan.operations.push_back(gone);
  assessment = run(engine->assess_release_plan(plan, paths));
  EXPECT_TRUE(assessment->requires_apply && assessment->forced_apply);
  auto unknown = component("config-pack.mitm-worker.x", ComponentKind::config, 9);
  plan.operations.push_back(unknown);
  installed("config-pack.mitm-worker.x", "1.0.0");
  ASSERT_TRUE(engine->layout().save_release_state(state));
  EXPECT_EQ(run(engine->assess_release_plan(plan, paths)).error(),
            DeliveryError::component_not_found("config-pack.mitm-worker.x"));
}

TEST_F(EngineTest, ActionsCallTheHostWithTheirArguments) {
  auto engine = build();
  ActivePaths paths;
  paths.paths = {{"app_log_dir", "/logs"},           {"mitm_ca_path", "/ca.pem"},
                 {"helper_bundle_path", "/helper"},  {"network_extension_app_path", "/ext.app"},
                 {"node_ca_cert_path", "/node.pem"}, {"victim", (dir_.path() / "victim").string()}};
  write_file(dir_.path() / "victim" / "a" / "b", "x");
  write_file(dir_.path() / "kept" / "k", "k");
  fs::create_symlink(dir_.path() / "kept", dir_.path() / "victim" / "link");

  std::vector<ActionSpec> actions;
  const auto add = [&](ActionKindTag tag) -> ActionKind& {
    actions.push_back(
        action("a" + std::to_string(actions.size()), static_cast<std::uint32_t>(actions.size() + 1), tag));
    return actions.back().kind;
  };
  for (std::size_t tag = 0; tag < kActionKindCount; ++tag) {
    ActionKind& kind = add(static_cast<ActionKindTag>(tag));
    kind.app_name = "taviscor_desktop";
    kind.expected_version = "9.9.9";
    kind.logical_path = "victim";
  }
  ReleasePlan plan{"r", {}};
  for (auto& a : actions) plan.operations.emplace_back(a);
  auto summary = run(engine->execute_release_plan(plan, paths));
  ASSERT_TRUE(summary) << summary.error().diagnostic();
  EXPECT_EQ(summary->completed_actions.size(), kActionKindCount);
  EXPECT_EQ(
      host_->calls(),
      (std::vector<std::string>{
          "create_app_log_dir(/logs)", "init_logger(taviscor_desktop, /logs)",
          "get_secret(rendezvous_secret)", "put_secret(rendezvous_secret, )", "install_certificate(/ca.pem)",
          "install_helper(/helper, 9.9.9)", "install_network_extension(/ext.app)", "setup_node_ca(/node.pem)",
          "apply_settings()", "remove_app_log_dir(/logs)", "remove_logger(taviscor_desktop, /logs)",
          "delete_secret(rendezvous_secret)", "remove_certificate(/ca.pem)", "remove_helper()",
          "remove_network_extension()", "remove_node_ca_setup(/node.pem)"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "victim"));
  EXPECT_TRUE(fs::exists(dir_.path() / "kept" / "k"));

  // A missing key fails before the host is called; a failing host fails the run.
  host_->clear();
  ActivePaths no_logs;
  auto missing = run(engine->execute_release_plan(
      ReleasePlan{"r2", {action("l", 1, ActionKindTag::EnsureAppLogDir)}}, no_logs));
  EXPECT_EQ(missing.error(), DeliveryError::path_not_found("app_log_dir"));
  EXPECT_TRUE(host_->calls().empty());
  host_->fail = {"remove_helper"};
  auto optional_action = action("h", 1, ActionKindTag::RemoveTaviscorHelper);
  optional_action.required = false;
  EXPECT_EQ(run(engine->execute_release_plan(ReleasePlan{"r3", {optional_action}}, paths)).error().kind,
            DeliveryErrorKind::Platform);
}

// A fetcher whose fetches finish when the test says so.
class GatedFetcher final : public ArtifactFetcher {
 public:
  using Gate = asio::experimental::channel<void(asio::error_code, int)>;
  std::map<std::string, std::shared_ptr<Gate>> gates;  // by URL
  mutable int started = 0;
  asio::awaitable<Result<std::string>> fetch_to_path(const ComponentSource& source, const fs::path& staging,
                                                     FetchCancel) const override {
    ++started;
    co_await gates.at(source.url)->async_receive(asio::use_awaitable);
    write_file(staging, source.url);
    co_return sha256_hex(source.url);
  }
};

TEST_F(EngineTest, ABatchIsAppliedInFinishingOrderAndBackupsNeverCollide) {
  auto fetcher = std::make_shared<GatedFetcher>();
  auto engine = build(fetcher);
  asio::io_context io;
  ActivePaths paths;
  ReleasePlan plan{"r", {}};
  for (const std::string name : {"one", "two", "three"}) {
    auto c = component(name, ComponentKind::config, static_cast<std::uint32_t>(plan.operations.size() + 1));
    c.logical_path = name;
    c.source.url = "gate://" + name;
    c.integrity.sha256 = sha256_hex(c.source.url);
    paths.paths[name] = (dir_.path() / "dest" / name).string();
    fetcher->gates[c.source.url] = std::make_shared<GatedFetcher::Gate>(io.get_executor(), 1);
    plan.operations.emplace_back(c);
  }
  std::vector<std::string> progress;
  engine->set_progress_callback([&](std::uint64_t a, std::uint64_t b) {
    progress.push_back(std::to_string(a) + "/" + std::to_string(b));
  });
  auto future = asio::co_spawn(io, engine->execute_release_plan(plan, paths), asio::use_future);
  // Once every fetch waits, let them finish as three, one, two; each runs
  // to its end before the next gate opens.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto yield = [&]() { return asio::post(io.get_executor(), asio::use_awaitable); };
        while (fetcher->started < 3) co_await yield();
        for (const char* name : {"three", "one", "two"}) {
          (void)fetcher->gates.at(std::string("gate://") + name)->try_send(asio::error_code{}, 0);
          for (int i = 0; i < 20; ++i) co_await yield();
        }
      },
      asio::detached);
  io.run();
  fetcher->gates.clear();  // the gates belong to `io`
  auto summary = future.get();
  ASSERT_TRUE(summary) << summary.error().diagnostic();
  EXPECT_EQ(summary->applied_components, (std::vector<std::string>{"three", "one", "two"}));
  EXPECT_EQ(progress, (std::vector<std::string>{"1/3", "2/3", "3/3"}));

  // patterns.yaml and patterns.json would both back up to patterns.delivery-backup.
  ReleasePlan clash{"c", {}};
  ActivePaths clash_paths;
  for (const std::string name : {"patterns.yaml", "patterns.json"}) {
    auto c = component(name, ComponentKind::config, static_cast<std::uint32_t>(clash.operations.size() + 1));
    c.logical_path = name;
    clash_paths.paths[name] = (dir_.path() / "cfg" / name).string();
    clash.operations.emplace_back(c);
  }
  auto refused = run(engine->execute_release_plan(clash, clash_paths));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DeliveryErrorKind::InvalidPlan);
  EXPECT_NE(refused.error().detail.find("would share the backup path"), std::string::npos);
  EXPECT_NE(engine->layout().load_journal()->active_plan_id, std::optional<std::string>("c"));
  EXPECT_FALSE(fs::exists(dir_.path() / "cfg"));

  // Without a fetcher a component to apply cannot be staged.
  auto bare = DeliveryEngineBuilder(dir_.path() / "bare", std::nullopt).build();
  auto needs_fetcher = run(
      (*bare)->execute_release_plan(ReleasePlan{"n", {std::get<ComponentSpec>(plan.operations[0])}}, paths));
  EXPECT_EQ(needs_fetcher.error().detail, "component one requires an artifact fetcher");
}

TEST_F(EngineTest, AppBundleIsPreparedThenCommittedAfterTheJournalIsCleared) {
  auto engine = build();
  auto bundle = component("app", ComponentKind::app_bundle, 5, "0.2.0");
  bundle.source.url = "https://cdn.example/app.tar.gz";
  bool journal_cleared_at_commit = false;
  host_->on_call = [&](const std::string& name) {
    if (name == "commit_bundle_update") {
      journal_cleared_at_commit = !engine->layout().load_journal()->pending_bundle_update;
    }
  };
  auto summary = run(engine->execute_release_plan(ReleasePlan{"r", {bundle}}, ActivePaths{}));
  ASSERT_TRUE(summary) << summary.error().diagnostic();
  EXPECT_EQ(summary->applied_components, std::vector<std::string>{"app"});
  EXPECT_TRUE(journal_cleared_at_commit);
  EXPECT_EQ(host_->calls(),
            (std::vector<std::string>{"current_bundle_version()",
                                      "prepare_bundle_update(https://cdn.example/app.tar.gz, none)",
                                      "commit_bundle_update()"}));
}

TEST_F(EngineTest, ASecondExecutionOnTheSameRootIsRefused) {
  auto engine = build();
  auto held = engine->layout().lock();
  ASSERT_TRUE(held);
  auto refused = run(engine->execute_release_plan(ReleasePlan{"r", {}}, ActivePaths{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DeliveryErrorKind::Io);
}

}  // namespace
}  // namespace taviscor::delivery

namespace taviscor::delivery {
namespace {

TEST_F(EngineTest, ARollbackThatCannotRestoreOneBackupStillRestoresTheOthers) {
  auto engine = build(std::make_shared<FilesystemArtifactFetcher>());
  const fs::path source = dir_.path() / "source";
  const fs::path dest = dir_.path() / "dest";
  ActivePaths paths;
  ReleasePlan plan{"r", {}};
  for (const std::string name : {"a.conf", "b.conf"}) {
    write_file(source / name, "new " + name);
    write_file(dest / name, "old " + name);
    auto c = component("config-pack." + name, ComponentKind::config,
                       static_cast<std::uint32_t>(plan.operations.size() + 1));
    c.logical_path = name;
    c.source.url = "file://" + (source / name).string();
    c.integrity.sha256 = sha256_hex("new " + name);
    paths.paths[name] = (dest / name).string();
    plan.operations.emplace_back(c);
  }
  plan.operations.emplace_back(action("breaks", 10, ActionKindTag::RemoveTaviscorHelper));
  host_->fail = {"remove_helper"};
  host_->on_call = [&](const std::string&) { fs::remove(dest / "a.delivery-backup"); };

  ::testing::internal::CaptureStderr();
  auto failed = run(engine->execute_release_plan(plan, paths));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "injected failure of remove_helper");
  EXPECT_TRUE(errors.starts_with("[Delivery Rollback] failed to restore backup for config-pack.a.conf: "))
      << errors;
  EXPECT_FALSE(fs::exists(dest / "a.conf"));
  EXPECT_EQ(read_file(dest / "b.conf"), "old b.conf");
  EXPECT_EQ(*engine->layout().load_release_state(), ReleaseState{});
}

}  // namespace
}  // namespace taviscor::delivery
