// The delivery flows on a simulated Mac with the development server: the
// start-up bootstrap installs with the installer window, offers an optional
// update (installed or dismissed for the process), and the proxy-start gate
// repairs a damaged component and refuses without network and state.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "delivery/simulated_mac_with_proxy.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/host_actions.hpp"
#include "taviscor/desktop/delivery_bridge/installer.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/sim_macos/sim_root.hpp"
#include "taviscor/testing/child_process.hpp"
#include "taviscor/testing/eventually.hpp"

namespace taviscor::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class DeliveryFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("TAVISCOR_DELIVERY_MODE", "cdn-dev");
    server_ = &mac_.start_release_server();
    host_ = mac_.host();
    host_->confirm = std::make_shared<delivery_bridge::DeliveryConfirmState>();
    host_->startup = std::make_shared<delivery_bridge::DeliveryStartupState>();
  }
  void TearDown() override { platform::unset_env("TAVISCOR_DELIVERY_MODE"); }

  std::expected<void, std::string> bootstrap() {
    return mac_.runtime().block_on(delivery_bridge::bootstrap_delivery_with_options_async(host_, false));
  }
  std::expected<void, std::string> gate() {
    return mac_.runtime().block_on(delivery_bridge::ensure_delivery_ready_for_proxy_start(host_));
  }
  std::expected<void, std::string> reset() {
    return mac_.runtime().block_on(delivery_bridge::reset_dev_delivery_install(host_));
  }
  std::string overlay_state() const {
    auto overlay = host_->confirm->overlay();
    return overlay && (*overlay)["state"].is_string() ? (*overlay)["state"].get<std::string>() : "";
  }
  // The prompt is armed a moment before the installer state that shows it
  // is published (so that no answer can come first): a test waits for both.
  bool prompt_shown() const {
    return host_->confirm->pending_prompt().has_value() && overlay_state() == "ready";
  }
  bool installer_open() const {
    return mac_.app().get_window(delivery_bridge::kInstallerWindowLabel).has_value();
  }
  std::string pipeline_config() const { return *host_->runtime_state->get()->get("pipeline_config_path"); }
  // A release of the server's that changes only a model's version: an
  // optional update (a configuration's new version is always applied).
  fs::path optional_update() const {
    auto release = Json::parse(taviscor::testing::read_file(
        (SimulatedMacWithProxy::dev_release_dir() / "dev.cdn.manifest.json").string()));
    release["manifest"]["release_id"] = "dev-cdn-optional";
    for (auto& component : release["manifest"]["components"]) {
      if (component["id"] == "model-pack.pi-classifier-ml")
        component["version"] = "2026.4.12-dev.20260412t153550z";
    }
    const fs::path file = mac_.root() / "optional.json";
    std::ofstream(file) << release.dump();
    return file;
  }

  SimulatedMacWithProxy mac_;
  tools::ReleaseServer* server_ = nullptr;
  std::shared_ptr<delivery_bridge::DeliveryHost> host_;
};

TEST_F(DeliveryFlows, TheBootstrapInstallsThenOffersAnOptionalUpdate) {
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  EXPECT_FALSE(installer_open());
  EXPECT_EQ(host_->confirm->overlay(), std::nullopt);
  ASSERT_TRUE(host_->runtime_state->get().has_value());
  EXPECT_TRUE(mac_.helper_loaded());
  EXPECT_EQ(platform::get_env("PIPELINE_CONFIG_PATH"), pipeline_config());

  // An optional update: offered in the window, "Later" keeps it away for the process.
  ASSERT_TRUE(server_->publish(optional_update()).has_value());
  auto offered =
      asio::co_spawn(mac_.runtime().executor(),
                     delivery_bridge::bootstrap_delivery_with_options_async(host_, false), asio::use_future);
  ASSERT_TRUE(taviscor::testing::eventually([&] { return prompt_shown(); }));
  EXPECT_EQ(overlay_state(), "ready");
  EXPECT_TRUE(installer_open());
  EXPECT_EQ((*host_->confirm->overlay())["title"], "Update available");
  EXPECT_EQ((*host_->confirm->overlay())["canDismiss"], true);
  host_->confirm->dismiss();
  EXPECT_TRUE(offered.get().has_value());
  EXPECT_FALSE(installer_open());
  EXPECT_TRUE(host_->confirm->was_release_dismissed("dev-cdn-optional"));
  EXPECT_NE(host_->runtime_state->get()->release_id, "dev-cdn-optional");
  // Dismissed: not offered again in this process.
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  EXPECT_FALSE(installer_open());

  // "Start Installation" installs it.
  host_->confirm->clear_release_dismissal("dev-cdn-optional");
  auto installing = asio::co_spawn(mac_.runtime().executor(),
                                   bootstrap_delivery_with_options_async(host_, false), asio::use_future);
  ASSERT_TRUE(taviscor::testing::eventually([&] { return prompt_shown(); }));
  EXPECT_EQ(overlay_state(), "ready");
  host_->confirm->confirm();
  EXPECT_TRUE(installing.get().has_value());
  EXPECT_EQ(host_->runtime_state->get()->release_id, "dev-cdn-optional");
  EXPECT_FALSE(installer_open());
}

TEST_F(DeliveryFlows, TheGateRepairsADamagedComponentAndRefusesWithoutNetworkOrState) {
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  const std::string config = pipeline_config();
  const auto digest = delivery::compute_file_sha256(platform::default_env(), config);
  std::ofstream(config, std::ios::app) << "# changed\n";
  ASSERT_EQ(gate(), (std::expected<void, std::string>()));
  EXPECT_EQ(delivery::compute_file_sha256(platform::default_env(), config), digest);
  EXPECT_FALSE(installer_open());

  // No server: the installed release serves while its files are in place...
  server_->withdraw();
  ASSERT_EQ(gate(), (std::expected<void, std::string>()));
  // ...and without them the start is refused.
  fs::remove_all(*host_->runtime_state->get()->get("mitm_worker_config_dir"));
  EXPECT_EQ(gate(), std::unexpected(std::string(
                        "No network and no valid local delivery state for proxy start: http error")));
}

// On an intact installation the gate runs the release's host actions again
// (the secret, the trust, the extension start, the Node CA check) and asks
// each thing once: the secret it publishes is the one its secret step read,
// and the console user and the user database are the system's answers, not
// tool runs.
TEST_F(DeliveryFlows, TheGateOnAnIntactInstallationRunsTheHostActionsAgainAskingEachThingOnce) {
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  host_->proxy_rendezvous_secret->set(std::nullopt);
  fs::remove(mac_.root() / ".sim_macos/calls.jsonl");
  ASSERT_EQ(gate(), (std::expected<void, std::string>()));

  auto calls = sim_macos::read_call_log(mac_.root());
  ASSERT_TRUE(calls.has_value()) << calls.error();
  const auto count = [&](std::string_view tool, std::string_view argument) {
    return std::count_if(calls->begin(), calls->end(), [&](const Json& call) {
      if (call["tool"] != tool) return false;
      for (const Json& arg : call["args"]) {
        if (arg == argument) return true;
      }
      return argument.empty();
    });
  };
  EXPECT_EQ(count("security", "find-generic-password"), 1);
  EXPECT_EQ(count("security", "find-certificate"), 1);
  EXPECT_EQ(count("launchctl", "--start-proxy"), 1);
  EXPECT_EQ(count("launchctl", "getenv"), 1);
  EXPECT_EQ(count("stat", ""), 0);
  EXPECT_EQ(count("id", ""), 0);
  ASSERT_TRUE(mac_.keychain_secret().has_value());
  EXPECT_EQ(host_->proxy_rendezvous_secret->get(), mac_.keychain_secret());
}

// The gate looks at the machine ahead of its host actions; a look that
// finds the state gone leaves its step to act as it would have: the CA
// trusted again, the secret made again and published.
TEST_F(DeliveryFlows, TheGateRestoresWhatItsLooksAheadFoundGone) {
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  ASSERT_EQ(mac_.trusted_certificates(), 1u);
  const auto before = mac_.keychain_secret();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(mac_.run_as_root({(mac_.root() / "usr/bin/security").string(), "delete-certificate", "-c",
                              "mitmproxy", "/Library/Keychains/System.keychain"}),
            0);
  ASSERT_EQ(mac_.run_as_root({(mac_.root() / "bin/launchctl").string(), "asuser", "501",
                              (mac_.root() / "usr/bin/security").string(), "delete-generic-password", "-a",
                              "taviscor", "-s", "com.taviscor.rendezvous_secret",
                              "/Users/alex/Library/Keychains/login.keychain-db"}),
            0);
  ASSERT_EQ(mac_.trusted_certificates(), 0u);
  ASSERT_FALSE(mac_.keychain_secret().has_value());

  ASSERT_EQ(gate(), (std::expected<void, std::string>()));
  EXPECT_EQ(mac_.trusted_certificates(), 1u);
  ASSERT_TRUE(mac_.keychain_secret().has_value());
  EXPECT_NE(mac_.keychain_secret(), before);
  EXPECT_EQ(host_->proxy_rendezvous_secret->get(), mac_.keychain_secret());
}

TEST_F(DeliveryFlows, TheDevelopmentResetRemovesWhatDeliveryInstalledAndInstallsAgain) {
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  const fs::path root = *host_->runtime_state->get()->get("delivery_root");
  const fs::path marker = root / "left-by-an-earlier-run";
  std::ofstream(marker) << "x";
  int stops = 0;
  host_->stop_protection = [&stops]() -> asio::awaitable<void> {
    ++stops;
    co_return;
  };
  // Twice in a row: each removes the installation and installs it again
  // with the installer window forced, which closes when it is done.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(reset(), (std::expected<void, std::string>()));
    EXPECT_EQ(stops, round);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(pipeline_config()));
    EXPECT_TRUE(mac_.helper_loaded());
    EXPECT_EQ(platform::get_env("PIPELINE_CONFIG_PATH"), pipeline_config());
    EXPECT_FALSE(installer_open());
    EXPECT_EQ(host_->confirm->overlay(), std::nullopt);
  }
  // Production never resets: nothing is stopped or removed.
  host_->production = true;
  EXPECT_EQ(reset(), std::unexpected(std::string("DEV delivery reset is not available in PROD mode")));
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(fs::exists(pipeline_config()));
}

TEST_F(DeliveryFlows, AnAppUpdateIsOfferedAndTheUpdaterReplacesTheBundle) {
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  const fs::path bundle = mac_.root() / "Applications/Taviscor Desktop.app";
  EXPECT_FALSE(fs::exists(bundle / "Contents/Info.plist"));

  // A release carrying the application bundle 0.1.3: offered, and once
  // confirmed the updater checks the derived endpoint, verifies the package
  // and puts the new bundle in place.
  auto release = Json::parse(taviscor::testing::read_file(
      (SimulatedMacWithProxy::dev_release_dir() / "dev.cdn.manifest.json").string()));
  release["manifest"]["release_id"] = "dev-cdn-app-update";
  release["manifest"]["components"].push_back(
      Json{{"id", "app.taviscor-desktop"},
           {"kind", "app_bundle"},
           {"version", "0.1.3"},
           {"required", true},
           {"install_mode", "delegate_shell_updater"},
           {"apply_order", 5},
           {"depends_on", Json::array()},
           {"source", {{"url", "{{base_url}}/app/taviscor-desktop-0.1.3.tar.gz"}, {"size", 1}}},
           {"integrity", {{"sha256", std::string(64, '0')}}}});
  const fs::path file = mac_.root() / "app-update.json";
  std::ofstream(file) << release.dump();
  ASSERT_TRUE(server_->publish(file).has_value());
  auto updating =
      asio::co_spawn(mac_.runtime().executor(),
                     delivery_bridge::bootstrap_delivery_with_options_async(host_, false), asio::use_future);
  ASSERT_TRUE(taviscor::testing::eventually([&] { return prompt_shown(); }));
  EXPECT_EQ((*host_->confirm->overlay())["title"], "App update available");
  host_->confirm->confirm();
  auto updated = updating.get();
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_NE(
      taviscor::testing::read_file((bundle / "Contents/Info.plist").string()).find("<string>0.1.3</string>"),
      std::string::npos);
}

TEST_F(DeliveryFlows, TheBundleUpdaterFailsWithItsTextsAndKeepsTheBundle) {
  const auto commit = [&](delivery_bridge::DesktopBundleUpdater& updater) -> std::string {
    auto committed = mac_.runtime().block_on(updater.commit_bundle_update());
    return committed ? std::string("ok") : committed.error().detail;
  };
  const std::string manifest_url = host_->sources.dev_base_url + "/manifests/dev/latest";
  delivery_bridge::DesktopBundleUpdater unprepared(host_, manifest_url);
  EXPECT_EQ(commit(unprepared), "bundle update commit requested without a prior prepare call");
  delivery_bridge::DesktopBundleUpdater local(host_, std::nullopt);
  ASSERT_TRUE(mac_.runtime().block_on(local.prepare_bundle_update("", std::nullopt)).has_value());
  EXPECT_EQ(commit(local), "bundle update requested but no CDN manifest URL is configured");
  EXPECT_EQ(mac_.runtime().block_on(local.current_bundle_version()), std::string("0.1.2"));

  const std::pair<std::string, std::string> endpoints[] = {
      {"https://cdn.example/manifests/prod/latest", "https://cdn.example/updater/prod/latest"},
      {"http://127.0.0.1:8787/manifests/dev/latest", "http://127.0.0.1:8787/updater/dev/latest"},
      {"https://cdn.example/latest", "https://cdn.example/latest"},
  };
  for (const auto& [manifest, endpoint] : endpoints)
    EXPECT_EQ(delivery_bridge::updater_endpoint(manifest), endpoint);

  delivery_bridge::DesktopBundleUpdater invalid(host_, "not a url/manifests/x");
  ASSERT_TRUE(mac_.runtime().block_on(invalid.prepare_bundle_update("", std::nullopt)).has_value());
  EXPECT_TRUE(commit(invalid).starts_with("invalid derived updater endpoint URL: ")) << commit(invalid);

  // A tampered package is refused and the bundle stays as it was.
  const fs::path bundle = mac_.root() / "Applications/Taviscor Desktop.app";
  fs::create_directories(bundle / "Contents");
  std::ofstream(bundle / "Contents/Info.plist") << "the running bundle";
  const std::string package = taviscor::testing::read_file(
      (SimulatedMacWithProxy::dev_release_dir() / "app/taviscor-desktop-0.1.3.tar.gz").string());
  server_->artefacts().serve("/app/taviscor-desktop-0.1.3.tar.gz", package + "tampered");
  delivery_bridge::DesktopBundleUpdater updater(host_, manifest_url);
  ASSERT_TRUE(mac_.runtime().block_on(updater.prepare_bundle_update("", std::nullopt)).has_value());
  EXPECT_EQ(commit(updater), "bundle update install failed: the package signature does not verify");
  EXPECT_EQ(taviscor::testing::read_file((bundle / "Contents/Info.plist").string()), "the running bundle");
  // An endpoint that offers nothing newer.
  server_->manifests().serve("/updater/dev/latest", "", 204);
  EXPECT_EQ(commit(updater), "updater endpoint returned no bundle update although delivery requested one");
}

}  // namespace
}  // namespace taviscor::desktop
