// The onboarding set-up commands on a simulated Mac: each runs its host
// action on the component the layout names and answers nothing or the
// failure's short text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "delivery/simulated_mac_with_proxy.hpp"
#include "taviscor/desktop/delivery_bridge/onboarding.hpp"
#include "taviscor/desktop/delivery_bridge/paths.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/extension_host_standin/install.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::desktop {
namespace {

namespace fs = std::filesystem;

class Onboarding : public ::testing::Test {
 protected:
  // The programs the application bundle carries, in its resources.
  void bundle_resources() {
    fs::create_directories(mac_.root() / "resources/resources");
    fs::copy(SimulatedMacWithProxy::dev_release_dir() / "resources", mac_.root() / "resources/resources",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  std::size_t prompts() const {
    std::size_t count = 0;
    for (const auto& call : sim_macos::read_call_log(mac_.root()).value_or(std::vector<nlohmann::json>{})) {
      count += call.value("tool", "") == "osascript";
    }
    return count;
  }
  std::vector<std::string> extension_runs() const {
    std::vector<std::string> runs;
    for (const auto& run : extension_host_standin::read_standin_runs(mac_.root())) {
      runs.push_back(run["args"].back().get<std::string>());
    }
    return runs;
  }

  SimulatedMacWithProxy mac_;
};

std::vector<delivery::PlannedOperation> helper_plan(const std::string& expected_version) {
  delivery::ActionSpec action;
  action.id = "ensure-helper";
  action.kind.tag = delivery::ActionKindTag::EnsureTaviscorHelper;
  action.kind.expected_version = expected_version;
  return {action};
}

TEST_F(Onboarding, EachStepRunsItsHostActionOnTheMac) {
  bundle_resources();
  EXPECT_EQ(helper_plan_requires_apply(*mac_.host(), helper_plan("0.1.6")), true);
  EXPECT_EQ(helper_plan_requires_apply(*mac_.host(), {}), false);
  ASSERT_TRUE(run_onboarding_helper_setup(mac_.host()).has_value());
  EXPECT_EQ(helper_plan_requires_apply(*mac_.host(), helper_plan("0.1.6")), false);
  EXPECT_EQ(helper_plan_requires_apply(*mac_.host(), helper_plan("0.1.7")), true);
  EXPECT_TRUE(mac_.helper_installed());
  EXPECT_TRUE(mac_.helper_loaded());
  // The helper of the built-in version answers: no second prompt.
  const std::size_t asked = prompts();
  ASSERT_TRUE(run_onboarding_helper_setup(mac_.host()).has_value());
  EXPECT_EQ(prompts(), asked);

  ASSERT_TRUE(run_onboarding_certificate_setup(mac_.host()).has_value());
  EXPECT_EQ(mac_.trusted_certificates(), 1u);

  ASSERT_TRUE(run_onboarding_network_extension_setup(mac_.host()).has_value());
  EXPECT_EQ(extension_runs(), (std::vector<std::string>{"--start-proxy", "--stop-proxy"}));

  // A start that fails is not followed by a stop.
  ASSERT_TRUE(extension_host_standin::set_standin_behaviour(mac_.root(), {{"start", "fail"}}).has_value());
  EXPECT_EQ(run_onboarding_network_extension_setup(mac_.host()),
            std::unexpected(std::string("platform error")));
  EXPECT_EQ(extension_runs(), (std::vector<std::string>{"--start-proxy", "--stop-proxy", "--start-proxy"}));
}

TEST_F(Onboarding, FailuresAnswerTheKindOfTheError) {
  // Nothing in the resources yet, no helper.
  EXPECT_EQ(run_onboarding_helper_setup(mac_.host()), std::unexpected(std::string("path not found")));
  EXPECT_EQ(run_onboarding_network_extension_setup(mac_.host()),
            std::unexpected(std::string("path not found")));
  bundle_resources();
  EXPECT_EQ(run_onboarding_certificate_setup(mac_.host()), std::unexpected(std::string("platform error")));
  EXPECT_EQ(run_onboarding_network_extension_setup(mac_.host()),
            std::unexpected(std::string("platform error")));
  EXPECT_TRUE(extension_host_standin::read_standin_runs(mac_.root()).empty());
  // The administrator prompt cancelled.
  ASSERT_TRUE(
      sim_macos::write_faults(
          mac_.root(), nlohmann::json::array({{{"tool", "osascript"},
                                               {"status", 1},
                                               {"stderr", "execution error: User canceled. (-128)\n"}}}))
          .has_value());
  EXPECT_EQ(run_onboarding_helper_setup(mac_.host()), std::unexpected(std::string("platform error")));
  EXPECT_FALSE(mac_.helper_installed());
}

TEST_F(Onboarding, ALayoutWithoutTheKeyNamesIt) {
  const fs::path release = mac_.root() / "release";
  fs::create_directories(release);
  auto layout = nlohmann::json::parse(delivery_bridge::built_in_active_paths_template());
  layout["paths"].erase("network_extension_app_path");
  std::ofstream(release / delivery_bridge::kDevActivePathsFile) << layout.dump();
  mac_.host()->sources.dev_release_dir = release;
  EXPECT_EQ(run_onboarding_network_extension_setup(mac_.host()),
            std::unexpected(std::string("network_extension_app_path missing from resolved active_paths")));
  layout["paths"].erase("delivery_root");
  std::ofstream(release / delivery_bridge::kDevActivePathsFile) << layout.dump();
  EXPECT_EQ(run_onboarding_helper_setup(mac_.host()),
            std::unexpected(std::string("delivery_root missing from resolved active_paths")));
  std::ofstream(release / delivery_bridge::kDevActivePathsFile) << "{\"paths\": {}";
  auto broken = run_onboarding_certificate_setup(mac_.host());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Invalid DEV active_paths JSON: ")) << broken.error();
}

}  // namespace
}  // namespace taviscor::desktop
