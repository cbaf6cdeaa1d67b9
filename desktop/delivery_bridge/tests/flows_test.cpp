// The delivery flows on a simulated Mac with the development server: the
// start-up bootstrap installs with the installer window, offers an optional
// update (installed or dismissed for the process), and the proxy-start gate
// repairs a damaged component and refuses without network and state.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "support/simulated_mac.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/installer.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/platform/process_env.hpp"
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
    host_->confirm = std::make_shared<DeliveryConfirmState>();
    host_->startup = std::make_shared<DeliveryStartupState>();
  }
  void TearDown() override { platform::unset_env("TAVISCOR_DELIVERY_MODE"); }

  std::expected<void, std::string> bootstrap() {
    return mac_.runtime().block_on(bootstrap_delivery_with_options_async(host_, false));
  }
  std::expected<void, std::string> gate() {
    return mac_.runtime().block_on(ensure_delivery_ready_for_proxy_start(host_));
  }
  std::string overlay_state() const {
    auto overlay = host_->confirm->overlay();
    return overlay && (*overlay)["state"].is_string() ? (*overlay)["state"].get<std::string>() : "";
  }
  bool installer_open() const { return mac_.app().get_window(kInstallerWindowLabel).has_value(); }
  std::string pipeline_config() const {
    return *host_->runtime_state->get()->get("pipeline_config_path");
  }
  // A release of the server's that changes only a model's version: an
  // optional update (a configuration's new version is always applied).
  fs::path optional_update() const {
    auto release = Json::parse(taviscor::testing::read_file(
        (testing::SimulatedMac::dev_release_dir() / "dev.cdn.manifest.json").string()));
    release["manifest"]["release_id"] = "dev-cdn-optional";
    for (auto& component : release["manifest"]["components"]) {
      if (component["id"] == "model-pack.pi-classifier-ml") component["version"] = "2026.4.12-dev.20260412t153550z";
    }
    const fs::path file = mac_.root() / "optional.json";
    std::ofstream(file) << release.dump();
    return file;
  }

  testing::SimulatedMac mac_;
  tools::ReleaseServer* server_ = nullptr;
  std::shared_ptr<DeliveryHost> host_;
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
  auto offered = asio::co_spawn(mac_.runtime().executor(), bootstrap_delivery_with_options_async(host_, false),
                                asio::use_future);
  ASSERT_TRUE(taviscor::testing::eventually([&] { return host_->confirm->pending_prompt().has_value(); }));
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
  auto installing = asio::co_spawn(mac_.runtime().executor(), bootstrap_delivery_with_options_async(host_, false),
                                   asio::use_future);
  ASSERT_TRUE(taviscor::testing::eventually([&] { return host_->confirm->pending_prompt().has_value(); }));
  EXPECT_EQ(overlay_state(), "ready");
  host_->confirm->confirm();
  EXPECT_TRUE(installing.get().has_value());
  EXPECT_EQ(host_->runtime_state->get()->release_id, "dev-cdn-optional");
  EXPECT_FALSE(installer_open());
}

TEST_F(DeliveryFlows, TheGateRepairsADamagedComponentAndRefusesWithoutNetworkOrState) {
  ASSERT_EQ(bootstrap(), (std::expected<void, std::string>()));
  const std::string config = pipeline_config();
  const auto digest = delivery::compute_file_sha256(config);
  std::ofstream(config, std::ios::app) << "# changed\n";
  ASSERT_EQ(gate(), (std::expected<void, std::string>()));
  EXPECT_EQ(delivery::compute_file_sha256(config), digest);
  EXPECT_FALSE(installer_open());

  // No server: the installed release serves while its files are in place...
  server_->withdraw();
  ASSERT_EQ(gate(), (std::expected<void, std::string>()));
  // ...and without them the start is refused.
  fs::remove_all(*host_->runtime_state->get()->get("mitm_worker_config_dir"));
  EXPECT_EQ(gate(), std::unexpected(std::string("No network and no valid local delivery state for proxy start: http error")));
}

}  // namespace
}  // namespace taviscor::desktop
