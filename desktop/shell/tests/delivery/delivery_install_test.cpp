// The development release installed on a fresh simulated Mac, from the
// development content-delivery server and from local files: the engine the
// bridge prepares fetches, verifies and installs it through the desktop's
// host adapters, and the published paths reach the pipeline host.

#include <gtest/gtest.h>

#include <filesystem>

#include "delivery/simulated_mac_with_proxy.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/pipeline_host/pipeline_steps.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop {
namespace {

namespace fs = std::filesystem;

class DeliveryInstall : public ::testing::TestWithParam<delivery_bridge::CdnMode> {
 protected:
  void SetUp() override {
    platform::set_env("TAVISCOR_DELIVERY_MODE",
                      GetParam() == delivery_bridge::CdnMode::CdnDev ? "cdn-dev" : "cdn-local");
    if (GetParam() == delivery_bridge::CdnMode::CdnDev) mac_.start_release_server();
  }
  void TearDown() override { platform::unset_env("TAVISCOR_DELIVERY_MODE"); }

  SimulatedMacWithProxy mac_;
};

TEST_P(DeliveryInstall, InstallsTheDevelopmentReleaseOnAFreshMac) {
  auto prepared = prepare_delivery_engine(mac_.host());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->mode, GetParam());
  EXPECT_EQ(fs::exists(prepared->paths.manifest_path),
            GetParam() == delivery_bridge::CdnMode::LocalFilesystem);

  auto plan = mac_.runtime().block_on(prepared->engine->fetch_release_plan());
  ASSERT_TRUE(plan.has_value()) << plan.error().diagnostic();
  ASSERT_TRUE(plan->has_value());
  auto summary =
      mac_.runtime().block_on(prepared->engine->execute_release_plan(**plan, prepared->paths.active_paths));
  ASSERT_TRUE(summary.has_value()) << summary.error().diagnostic();

  // The registry names real files with the manifest's digests.
  auto registry =
      delivery::read_active_paths(taviscor::testing::read_file(prepared->paths.active_paths_path.string()));
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->release_id, (**plan).release_id);
  std::size_t components = 0;
  for (const auto& operation : (**plan).operations) {
    const auto* component = std::get_if<delivery::ComponentSpec>(&operation);
    if (component == nullptr) continue;
    ++components;
    const std::string* path = registry->get(*component->logical_path);
    ASSERT_NE(path, nullptr) << component->id;
    auto digest = delivery::compute_path_sha256(platform::default_env(), *path);
    ASSERT_TRUE(digest.has_value()) << component->id;
    EXPECT_EQ(*digest, component->integrity.sha256) << component->id;
  }
  EXPECT_EQ(components, 11u);

  // The Mac: the helper installed and loaded, the CA trusted, the secret kept.
  EXPECT_TRUE(mac_.helper_installed());
  EXPECT_TRUE(mac_.helper_loaded());
  EXPECT_EQ(mac_.trusted_certificates(), 1u);
  const auto secret = mac_.keychain_secret();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 64u);

  // Publication: the environment, the runtime state, the proxy's secret.
  apply_delivery_runtime_state(*mac_.host(), summary->active_paths);
  EXPECT_EQ(platform::get_env("PIPELINE_CONFIG_PATH"), *registry->get("pipeline_config_path"));
  EXPECT_EQ(platform::get_env("MITM_WORKER_CONFIG_DIR"), *registry->get("mitm_worker_config_dir"));
  EXPECT_EQ(mac_.host()->runtime_state->get(), summary->active_paths);
  EXPECT_EQ(mac_.host()->proxy_rendezvous_secret->get(), secret);
  EXPECT_EQ(mac_.host()->proxy_log_dir->get(), *registry->get("app_log_dir"));

  // The pipeline host finds the delivered configuration and loads its models.
  auto sources = pipeline_host::application_config_sources(mac_.app().path());
  auto config = pipeline_host::resolve_config_path(sources);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->string(), *registry->get("pipeline_config_path"));
  pipeline_host::NativePipelineManager pipelines(mac_.runtime());
  auto loaded = mac_.runtime().block_on(pipelines.init(*config, true, true));
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
}

INSTANTIATE_TEST_SUITE_P(Sources, DeliveryInstall,
                         ::testing::Values(delivery_bridge::CdnMode::CdnDev,
                                           delivery_bridge::CdnMode::LocalFilesystem),
                         [](const auto& info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace taviscor::desktop
