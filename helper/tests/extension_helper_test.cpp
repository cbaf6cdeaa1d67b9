// The extension proxy commands through the real helper daemon on a simulated
// Mac, sent by the desktop's helper client: the replies and the helper's log
// lines for a start, a stop, a denied approval, a crash and a hang.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "extension_fixture.hpp"
#include "taviscor/helper/client.hpp"
#include "taviscor/helper/service.hpp"
#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/testing/child_process.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::SimulatedMac;

class ExtensionProxyThroughHelper : public SimulatedMac {
 protected:
  void SetUp() override {
    SimulatedMac::SetUp();
    install({});
    std::vector<std::string> environment = platform::env_snapshot();
    environment.push_back("TAVISCOR_SIM_ROOT=" + root_.string());
    environment.push_back("TAVISCOR_SIM_UID=0");
    environment.push_back("TAVISCOR_APP_LOG_DIR=");
    environment.push_back("TAVISCOR_CRASH_DSN=");
    environment.push_back("TAVISCOR_MODE=");
    environment.push_back("TAVISCOR_WATCHDOG_PROXY_PORT=9");  // nothing listens there
    fs::create_directories(root_ / "var/run");
    fs::create_directories(fs::path(root_.string() + std::string(installed_helper_path)).parent_path());
    std::ofstream(root_.string() + std::string(installed_helper_path)) << "installed";
    auto child = platform::spawn_child({std::string(TAVISCOR_BINARY_DIR) + "/bin/taviscor-helper", {}, environment, {}},
                                       [](const platform::ChildEvent&) {});
    ASSERT_TRUE(child.has_value());
    helper_.emplace(*child);
    client_.emplace(*env_);
    ASSERT_TRUE(client_->ensure_helper_running().has_value());
  }
  void TearDown() override {
    if (helper_) {
      (void)helper_->kill();
      helper_->wait();
    }
    SimulatedMac::TearDown();
  }
  std::string errors() const { return testing::read_file(root_.string() + "/var/log/taviscor_helper.err"); }
  std::string infos() const { return testing::read_file(root_.string() + "/var/log/taviscor_helper.log"); }

  std::optional<platform::Child> helper_;
  std::optional<HelperClient> client_;
};

TEST_F(ExtensionProxyThroughHelper, StartStopDeniedAndCrashedRuns) {
  const std::string socket = (root_ / "monitor.sock").string();
  EXPECT_EQ(client_->send_command_with_response(protocol::StartExtensionProxy{socket}),
            "Extension Host command succeeded");
  // The desktop (this test) is the peer: a watchdog is armed for it.
  EXPECT_NE(errors().find("[ExtensionWatchdog] Arming generation=1 app_pid=" + std::to_string(platform::current_process_id()) +
                          " app_path=Some(\""),
            std::string::npos)
      << errors();
  for (int i = 0; i < 100 && infos().find("[ExtensionWatchdog] Started for app pid=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(infos().find("[ExtensionWatchdog] Started for app pid=" + std::to_string(platform::current_process_id()) + " generation=1"),
            std::string::npos)
      << infos();

  EXPECT_EQ(client_->send_command_with_response(protocol::StopExtensionProxy{}), "Extension Host command succeeded");
  EXPECT_NE(errors().find("[ExtensionWatchdog] Invalidated watchdogs new_generation=2"), std::string::npos) << errors();
  for (int i = 0; i < 100 && infos().find("Exiting stale generation=1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_NE(infos().find("[ExtensionWatchdog] Exiting stale generation=1"), std::string::npos) << infos();

  behave({{"start", "deny"}});
  EXPECT_EQ(client_->send_command_with_response(protocol::StartExtensionProxy{std::nullopt}),
            std::unexpected(std::string("[Helper Error] Extension com.taviscor.desktop.extension requires user "
                                        "approval\nSystem extension request failed: The user denied the system extension")));
  behave({{"start", "crash"}});
  EXPECT_EQ(client_->send_command_with_response(protocol::StartExtensionProxy{std::nullopt}),
            std::unexpected(std::string("[Helper Error] Extension Host exited with status signal: 6 (SIGABRT)")));

  const auto all = runs();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["args"], nlohmann::json::array({"--start-proxy"}));
  EXPECT_EQ(all[0]["monitoring_socket_path"], socket);
  EXPECT_EQ(all[0]["session"], "501");
  EXPECT_EQ(all[1]["args"], nlohmann::json::array({"--stop-proxy"}));
  EXPECT_TRUE(all[1]["monitoring_socket_path"].is_null());
  EXPECT_TRUE(all[2]["monitoring_socket_path"].is_null());
}

// While one start waits on an app that never ends, the helper serves other
// connections; the waiting command holds only its own thread.
TEST_F(ExtensionProxyThroughHelper, AHungAppHoldsOnlyItsOwnCommand) {
  behave({{"start", "hang"}});
  auto waiting = std::async(std::launch::async, [&] {
    return client_->send_command_with_response(protocol::StartExtensionProxy{std::nullopt});
  });
  for (int i = 0; i < 200 && runs().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(client_->send_command_with_response(protocol::Ping{}), "Pong");
  // The app ends (here: it is killed) and the waiting command gets the
  // app's last words as its failure.
  const int hung = runs()[0]["pid"];
  ASSERT_TRUE(::taviscor::testing::send_signal(hung, ::taviscor::testing::ProcessSignal::kill));
  EXPECT_EQ(waiting.get(),
            std::unexpected(std::string("[Helper Error] Extension com.taviscor.desktop.extension requires user approval")));
  EXPECT_EQ(errors().find("Arming"), std::string::npos);
}

}  // namespace
}  // namespace taviscor::helper
