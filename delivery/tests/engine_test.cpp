/*
 * Drives the delivery engine through whole releases against a local TLS server, a recording host
 * and an environment that can be told to fail. A test publishes a signed manifest with its
 * artefacts, lets the engine fetch and execute the plan, then compares the installed files, the
 * stored state and the host's calls with what the release should leave. One engine serves
 * successive releases within a test, so what one run stored is the starting point of the next.
 */
#include "taviscor/delivery/engine.hpp"

#include <array>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "stand_in_server.hpp"
#include "support/delivery_test_support.hpp"
#include "support/recording_host.hpp"
#include "support/run_task.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace taviscor::delivery {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::read_file;
using testing::run;
using testing::write_file;

// What a folder holds, file by file (staging leftovers aside).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // A missing root gives an empty map. Backups are listed, unlike staging leftovers, so a backup
  // left behind shows up as a difference between two trees.
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".delivery.tmp")) {
      // Without this the walk would enter the skipped folder and list its contents, whose own
      // names need not end in .delivery.tmp.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as dir and its target lost.
    if (it->is_symlink())
      out[relative] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[relative] = "dir";
    else
      out[relative] = "file:" + *compute_file_sha256(platform::default_env(), it->path());
  }
  return out;
}

// The certificate and archives are made once for the suite, while each test gets its own server,
// destination, environment and host. Tests call publish() before they fetch a plan through the
// engine. The engine's progress callback writes to this object, so an engine must not run after
// the fixture is gone.
class DeliveryEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new testing::TempDir();
    ASSERT_TRUE(testing::run_fixture_generator("tls-cert '" + cert().string() + "' '" +
                                               (fixtures_->path() / "key.pem").string() + "'"));
    ASSERT_TRUE(
        testing::run_fixture_generator("archives '" + (fixtures_->path() / "archives").string() + "'"));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static fs::path cert() { return fixtures_->path() / "cert.pem"; }

  void SetUp() override {
    server_ = std::make_unique<tools::StandInServer>(tools::StandInOptions{
        .tls_certificate_file = cert().string(), .tls_key_file = (fixtures_->path() / "key.pem").string()});
    ASSERT_TRUE(server_->start()) << server_->error();
    dest_ = dir_.path() / "app";
    paths_.paths = {{"pipeline_config_path", (dest_ / "config" / "taviscor_pipeline.toml").string()},
                    {"patterns_path", (dest_ / "config" / "patterns.yaml").string()},
                    {"model_pi_path", (dest_ / "models" / "pi").string()},
                    {"tool_path", (dest_ / "tools" / "tool").string()},
                    {"app_log_dir", (dest_ / "logs").string()}};
  }

  // Publishes release `n` whose components are of the given generations
  // (pipeline, patterns, model, tool): content, version and URL follow them.
  void publish(int n, std::array<int, 4> generation, const std::function<void(Json&)>& tamper = {}) {
    // What identifies a component follows its generation, not the release number. After release 1,
    // publish(2, {2, 1, 1, 1}) serves the pipeline at /g2 as version 1.0.2, while the other three
    // keep their /g1 URLs, version 1.0.1 and bytes, and so count as unchanged.
    const auto prefix = [](int g) { return "/g" + std::to_string(g); };
    const auto base = [&](int g) { return server_->base_url() + prefix(g); };
    const auto version = [](int g) { return "1.0." + std::to_string(g); };
    const std::string pipeline = "pipeline v" + std::to_string(generation[0]) + "\n";
    const std::string patterns = "patterns: [" + std::to_string(generation[1]) + "]\n";
    const std::map<std::string, std::string> model = {
        {"config.json", "{\"n\": " + std::to_string(generation[2]) + "}"},
        {"onnx/model.onnx", "weights-" + std::to_string(generation[2])}};
    const std::string archive = read_file(fixtures_->path() / "archives" / "good.tar.gz");
    server_->serve(prefix(generation[0]) + "/pipeline.toml", pipeline);
    server_->serve(prefix(generation[1]) + "/patterns.yaml", patterns);
    // The model's digest is that of a folder, so its entries are also written to a temporary one
    // for compute_path_sha256 to read. The declared size is their sum: in generation 1, 8 bytes of
    // config.json and 9 of onnx/model.onnx make 17.
    testing::TempDir model_dir;
    std::uint64_t model_size = 0;
    Json entries = Json::array();
    for (const auto& [entry, bytes] : model) {
      server_->serve(prefix(generation[2]) + "/pi/" + entry, bytes);
      write_file(model_dir.path() / entry, bytes);
      model_size += bytes.size();
      entries.push_back(entry);
    }
    server_->serve(prefix(generation[3]) + "/tool.tar.gz", archive);

    Json manifest =
        Json::parse(R"({"manifest_version": 1, "channel": "test", "created_at": "2026-05-12T20:23:23Z",
      "manifest_key_id": "prod-2026-04", "release": {"min_supported_app_version": "0.1.0"}})");
    manifest["release_id"] = "rel-" + std::to_string(n);
    const auto component = [&](std::string id, std::string kind, std::string mode, int order, int g,
                               std::optional<std::string> logical, Json source, std::string sha) {
      Json c = {{"id", id},
                {"kind", kind},
                {"version", version(g)},
                {"required", true},
                {"install_mode", mode},
                {"apply_order", order},
                {"source", source},
                {"integrity", {{"sha256", sha}}}};
      if (logical) c["logical_path"] = *logical;
      return c;
    };
    // The size describes the download, the digest what is installed. For the tool these are
    // different things: the size counts the bytes of the packed archive, while the digest, read
    // from good.digest, is that of the unpacked tree.
    manifest["components"] = Json::array(
        {component("config-pack.pipeline", "config", "atomic_file_replace", 200, generation[0], std::nullopt,
                   {{"url", base(generation[0]) + "/pipeline.toml"}, {"size", pipeline.size()}},
                   sha256_hex(pipeline)),
         component("config-pack.patterns", "config", "atomic_file_replace", 210, generation[1],
                   "patterns_path",
                   {{"url", base(generation[1]) + "/patterns.yaml"}, {"size", patterns.size()}},
                   sha256_hex(patterns)),
         component("model-pack.pi", "model", "atomic_dir_swap", 220, generation[2], "model_pi_path",
                   {{"url", base(generation[2]) + "/pi/"},
                    {"size", model_size},
                    {"layout", "directory"},
                    {"entries", entries}},
                   *compute_path_sha256(platform::default_env(), model_dir.path())),
         component("tool", "auxiliary_tool", "atomic_dir_swap", 230, generation[3], "tool_path",
                   {{"url", base(generation[3]) + "/tool.tar.gz"}, {"size", archive.size()}},
                   read_file(fixtures_->path() / "archives" / "good.digest"))});
    // The order of activate-paths, 215, falls between the patterns at 210 and the model at 220. It
    // splits the components into two batches, 200 and 210 before it, 220 and 230 after it; the
    // settings action at 300 follows both.
    manifest["actions"] = Json::parse(R"([
      {"id": "ensure-app-log-dir", "apply_order": 10, "required": true, "kind": "ensure_app_log_dir"},
      {"id": "ensure-logger", "apply_order": 20, "required": true, "kind": "ensure_logger", "app_name": "taviscor_desktop"},
      {"id": "activate-paths", "apply_order": 215, "required": true, "kind": "activate_paths"},
      {"id": "settings", "apply_order": 300, "required": false, "kind": "apply_settings",
       "settings": [{"key": "proxy_mode", "value": "extension"}]},
      {"id": "ensure-rendezvous-secret", "apply_order": 310, "required": true, "kind": "ensure_rendezvous_secret"},
      {"id": "healthcheck", "apply_order": 320, "required": true, "kind": "healthcheck"}])");
    // Tampering comes before signing, so an altered manifest still carries a valid signature and
    // the run gets as far as the step under test. The URL is fixed, so an engine already built
    // sees the new release at its next fetch.
    if (tamper) tamper(manifest);
    server_->serve("/manifest.json", testing::signed_envelope(manifest, key()));
  }

  // host_ takes three roles, secret store, host actions and bundle updater, so their calls land in
  // one recorded sequence. env_ is given to the engine but not set in the fetcher's options: the
  // faults injected there are aimed at the engine's own file steps, not at the downloads.
  std::shared_ptr<DeliveryEngine> engine() {
    ManifestSourceOptions manifest_options;
    manifest_options.keys = testing::table_with(key(), {"prod-2026-04"});
    manifest_options.http.ca_file = cert().string();
    manifest_options.blocking_executor = pool_.get_executor();
    HttpFetcherOptions fetch_options;
    fetch_options.http.ca_file = cert().string();
    // Fetches run on a pool, as in the application: the batch is staged side by side.
    fetch_options.blocking_executor = pool_.get_executor();
    auto built = DeliveryEngineBuilder(dir_.path() / "delivery", std::nullopt)
                     .with_manifest_backend(std::make_shared<HttpManifestBackend>(
                         server_->base_url() + "/manifest.json", manifest_options))
                     .with_artifact_fetcher(std::make_shared<HttpArtifactFetcher>(fetch_options))
                     .with_secret_store(host_)
                     .with_host_actions(host_)
                     .with_bundle_updater(host_)
                     .with_env(&env_)
                     .build();
    EXPECT_TRUE(built);
    (*built)->set_progress_callback(
        [this](std::uint64_t done, std::uint64_t total) { progress_.emplace_back(done, total); });
    return *built;
  }

  Result<ExecutionSummary> fetch_and_execute(DeliveryEngine& engine) {
    // Hands back the error of whichever step failed. The double star unwraps the result, then the
    // plan inside it.
    auto plan = run(engine.fetch_release_plan());
    if (!plan) return std::unexpected(plan.error());
    return run(engine.execute_release_plan(**plan, paths_));
  }

  static const testing::TestKey& key() { return testing::key(); }

  static inline testing::TempDir* fixtures_ = nullptr;
  asio::thread_pool pool_{4};
  testing::TempDir dir_;
  std::unique_ptr<tools::StandInServer> server_;
  fs::path dest_;
  ActivePaths paths_;
  std::shared_ptr<testing::RecordingHost> host_ = std::make_shared<testing::RecordingHost>();
  platform::SimEnv env_{{.root = dir_.path() / "sim"}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
  // Holds a fault to be armed in the middle of a run; empty means there is none.
  std::function<void()> on_settings_;
};

// Takes one engine through three runs: an install of four components, an update of one, and a
// repeat that changes nothing. Each is measured against what the run before it left.
TEST_F(DeliveryEndToEnd, FirstInstallUpdateAndUnchangedRerun) {
  publish(1, {1, 1, 1, 1});
  auto engine_ = engine();
  auto plan = run(engine_->fetch_release_plan());
  ASSERT_TRUE(plan && *plan) << plan.error().diagnostic();
  auto assessment = run(engine_->assess_release_plan(**plan, paths_));
  ASSERT_TRUE(assessment);
  EXPECT_TRUE(assessment->requires_apply && assessment->forced_apply);
  EXPECT_EQ(assessment->components, (std::vector<std::string>{"config-pack.pipeline", "config-pack.patterns",
                                                              "model-pack.pi", "tool"}));

  auto summary = run(engine_->execute_release_plan(**plan, paths_));
  ASSERT_TRUE(summary) << summary.error().diagnostic();
  EXPECT_EQ(summary->release_id, "rel-1");
  // Compared as sets, which leaves the order of the components open, whereas the actions below
  // must finish in the order of their apply_order.
  EXPECT_EQ(std::set<std::string>(summary->applied_components.begin(), summary->applied_components.end()),
            (std::set<std::string>{"config-pack.pipeline", "config-pack.patterns", "model-pack.pi", "tool"}));
  EXPECT_EQ(summary->completed_actions,
            (std::vector<std::string>{"ensure-app-log-dir", "ensure-logger", "activate-paths", "settings",
                                      "ensure-rendezvous-secret", "healthcheck"}));
  EXPECT_EQ(summary->active_paths.release_id, "rel-1");
  EXPECT_EQ(progress_,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Six actions give five host calls: activate-paths and healthcheck leave none, and the secret
  // leaves two, a lookup that finds nothing and then a store. Later runs find the secret and make
  // just the lookup.
  EXPECT_EQ(host_->calls(),
            (std::vector<std::string>{"create_app_log_dir(" + (dest_ / "logs").string() + ")",
                                      "init_logger(taviscor_desktop, " + (dest_ / "logs").string() + ")",
                                      "apply_settings(proxy_mode=extension)", "get_secret(rendezvous_secret)",
                                      "put_secret(rendezvous_secret, )"}));
  EXPECT_EQ(read_file(dest_ / "config" / "taviscor_pipeline.toml"), "pipeline v1\n");
  EXPECT_EQ(read_file(dest_ / "models" / "pi" / "onnx" / "model.onnx"), "weights-1");
  EXPECT_TRUE(fs::exists(dest_ / "tools" / "tool" / "bin" / "tool"));

  const StorageLayout& layout = engine_->layout();
  auto state = layout.load_release_state();
  EXPECT_EQ(state->release_id, "rel-1");
  EXPECT_EQ(state->installed_components.at("tool").version, "1.0.1");
  // A finished run leaves nothing to recover. The star unwraps the load result, so the check is on
  // whether a snapshot exists, not on whether loading worked.
  EXPECT_FALSE(*layout.load_rollback_snapshot());
  EXPECT_FALSE(layout.load_journal()->active_plan_id);
  EXPECT_EQ(*read_active_paths(read_file(layout.default_active_paths_path())), summary->active_paths);
  for (const auto& [path, kind] : tree_of(dest_)) EXPECT_FALSE(path.ends_with(".delivery-backup")) << path;

  // An update of one component: only it is fetched and replaced.
  publish(2, {2, 1, 1, 1});
  const auto requests_before = server_->requests().size();
  auto update_plan = run(engine_->fetch_release_plan());
  auto update_assessment = run(engine_->assess_release_plan(**update_plan, paths_));
  // The pipeline's version changed as well, from 1.0.1 to 1.0.2, but the single reason reported is
  // the digest mismatch.
  ASSERT_EQ(update_assessment->reasons, (std::vector<std::pair<std::string, ApplyReason>>{
                                            {"config-pack.pipeline", ApplyReason::IntegrityMismatch}}));
  progress_.clear();
  auto updated = run(engine_->execute_release_plan(**update_plan, paths_));
  ASSERT_TRUE(updated) << updated.error().diagnostic();
  EXPECT_EQ(updated->applied_components, std::vector<std::string>{"config-pack.pipeline"});
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
  EXPECT_EQ(read_file(dest_ / "config" / "taviscor_pipeline.toml"), "pipeline v2\n");
  EXPECT_EQ(read_file(dest_ / "config" / "patterns.yaml"), "patterns: [1]\n");
  EXPECT_EQ(server_->requests().size(), requests_before + 2);  // the manifest and one artifact
  EXPECT_FALSE(fs::exists(dest_ / "config" / "taviscor_pipeline.delivery-backup"));

  // The same release again: nothing to apply, no artifact fetched, every action run.
  const auto tree_before = tree_of(dest_);
  const auto requests_again = server_->requests().size();
  progress_.clear();
  host_->clear();
  auto again = fetch_and_execute(*engine_);
  ASSERT_TRUE(again) << again.error().diagnostic();
  EXPECT_TRUE(again->applied_components.empty());
  EXPECT_EQ(again->completed_actions.size(), 6u);
  EXPECT_EQ(server_->requests().size(), requests_again + 1);
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(host_->calls().size(), 4u);  // the secret exists now: one secret-store call
  EXPECT_EQ(tree_of(dest_), tree_before);
}

// The rollback snapshot is written before the first change it must undo,
// so a run that changes nothing writes none; a commit removes the backups
// only once the snapshot's removal is on disk.
TEST_F(DeliveryEndToEnd, TheSnapshotIsWrittenOnlyForAChangeAndOutlivedByItsBackups) {
  publish(1, {1, 1, 1, 1});
  auto engine_ = engine();
  ASSERT_TRUE(fetch_and_execute(*engine_));
  const auto installed_tree = tree_of(dest_);

  // An attempt to write the snapshot now fails with EIO, so the success of the next run shows that
  // it made none.
  env_.fail_always(platform::Op::write, EIO, "rollback_snapshot.json");
  auto unchanged = fetch_and_execute(*engine_);
  ASSERT_TRUE(unchanged) << unchanged.error().diagnostic();
  EXPECT_EQ(tree_of(dest_), installed_tree);

  // A repair needs it: without it, nothing is swapped in.
  const fs::path pipeline = dest_ / "config" / "taviscor_pipeline.toml";
  write_file(pipeline, "tampered\n");
  auto refused = fetch_and_execute(*engine_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DeliveryErrorKind::Io);
  // The altered content is still there: the run stopped before replacing a file it could not have
  // put back.
  EXPECT_EQ(read_file(pipeline), "tampered\n");
  env_.clear_faults();

  // The folder flush after the snapshot's removal fails: the repair stands,
  // its backup stays for a snapshot that a power cut might bring back.
  host_->on_call = [&](const std::string& name) {
    // Armed at the secret lookup, order 310, well after the pipeline's swap at 200. The snapshot
    // that the swap needs has been written by then, so the fault meets the end of the run, when
    // the snapshot is removed.
    if (name == "get_secret") env_.fail_always(platform::Op::sync, EIO, "delivery/state");
  };
  auto repaired = fetch_and_execute(*engine_);
  // Left in place, the hook would arm the fault again during the next run.
  host_->on_call = {};
  env_.clear_faults();
  ASSERT_TRUE(repaired) << repaired.error().diagnostic();
  EXPECT_EQ(read_file(pipeline), "pipeline v1\n");
  EXPECT_FALSE(*engine_->layout().load_rollback_snapshot());
  EXPECT_TRUE(fs::exists(dest_ / "config" / "taviscor_pipeline.delivery-backup"));

  // Once it is flushed, the backups go.
  write_file(pipeline, "tampered\n");
  // This run starts with the earlier backup still beside the file and must end with no backup at
  // all.
  ASSERT_TRUE(fetch_and_execute(*engine_));
  EXPECT_EQ(tree_of(dest_), installed_tree);
  EXPECT_FALSE(fs::exists(dest_ / "config" / "taviscor_pipeline.delivery-backup"));
}

// Installs release 1, then tries release 2 once per row, each time with another fault. Files,
// state and the absence of a snapshot must be as before after each failure, so the next row starts
// from the same point.
TEST_F(DeliveryEndToEnd, AFailureAtAnyStepLeavesTheInstalledReleaseAsItWas) {
  publish(1, {1, 1, 1, 1});
  auto engine_ = engine();
  ASSERT_TRUE(fetch_and_execute(*engine_));
  const auto installed_tree = tree_of(dest_);
  const auto installed_state = *engine_->layout().load_release_state();

  // tamper edits the manifest before it is signed; inject acts on the server, environment or host
  // after publishing. kind is the error the whole run must return.
  struct Step {
    std::string name;
    std::function<void()> inject;
    std::function<void(Json&)> tamper;
    DeliveryErrorKind kind;
  };
  // In the digest row components[2] is the model, whose fetched bytes then fail their check; that
  // is an InvalidPlan, not an Io error. The settings action is marked as not required in
  // publish(), yet its failure is expected to fail the run like that of the required ones.
  const Step steps[] = {
      {"stage", [&] { server_->serve("/g2/tool.tar.gz", "gone", 404); }, {}, DeliveryErrorKind::Http},
      {"digest",
       {},
       [](Json& m) { m["components"][2]["integrity"]["sha256"] = std::string(64, '0'); },
       DeliveryErrorKind::InvalidPlan},
      {"swap-in",
       [&] { env_.fail_next(platform::Op::rename, EIO, "tools/tool"); },
       {},
       DeliveryErrorKind::Io},
      {"action ensure-app-log-dir",
       [&] { host_->fail = {"create_app_log_dir"}; },
       {},
       DeliveryErrorKind::Platform},
      {"action ensure-logger", [&] { host_->fail = {"init_logger"}; }, {}, DeliveryErrorKind::Platform},
      {"action settings", [&] { host_->fail = {"apply_settings"}; }, {}, DeliveryErrorKind::Platform},
      {"action rendezvous secret", [&] { host_->fail = {"get_secret"}; }, {}, DeliveryErrorKind::Platform},
      {"registry write",
       [&] { env_.fail_next(platform::Op::write, EIO, "active_paths.json"); },
       {},
       DeliveryErrorKind::Io},
      {"state write after the swap-ins",
       [&] {
         host_->fail = {};
         // fail_next strikes the next matching write, so it is not armed yet: a save earlier in
         // the run, if there is one, would use it up.
         on_settings_ = [&] { env_.fail_next(platform::Op::write, ENOSPC, "release_state.json"); };
       },
       {},
       DeliveryErrorKind::Io},
      {"snapshot write",
       [&] { env_.fail_next(platform::Op::write, ENOSPC, "rollback_snapshot.json"); },
       {},
       DeliveryErrorKind::Io},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    host_->fail.clear();
    on_settings_ = {};
    env_.clear_faults();
    publish(2, {2, 2, 2, 2}, step.tamper);
    // Has to follow publish(), which serves the good archive at /g2/tool.tar.gz and would undo the
    // 404 of the stage row.
    if (step.inject) step.inject();
    if (on_settings_) {
      // Fails the release-state save that follows the settings action, when
      // both component batches are already in place.
      host_->on_call = [&](const std::string& name) {
        // std::exchange empties on_settings_ before the stored function runs, so the fault is
        // armed once even if the action is called again.
        if (name == "apply_settings" && on_settings_) std::exchange(on_settings_, {})();
      };
    }
    auto failed = fetch_and_execute(*engine_);
    host_->on_call = {};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, step.kind) << failed.error().diagnostic();
    // The rollback is complete by the time the error is returned, with no recovery run in between.
    EXPECT_EQ(tree_of(dest_), installed_tree);
    EXPECT_EQ(*engine_->layout().load_release_state(), installed_state);
    EXPECT_FALSE(*engine_->layout().load_rollback_snapshot());
  }
  // And the release still installs once nothing fails.
  env_.clear_faults();
  host_->fail.clear();
  publish(2, {2, 2, 2, 2});
  auto installed = fetch_and_execute(*engine_);
  ASSERT_TRUE(installed) << installed.error().diagnostic();
  EXPECT_EQ(read_file(dest_ / "config" / "patterns.yaml"), "patterns: [2]\n");
}

}  // namespace
}  // namespace taviscor::delivery
