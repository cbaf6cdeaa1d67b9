// The extension proxy commands through the real helper daemon on a simulated
// Mac, sent by the desktop's helper client, running the real extension host
// app: the replies, the helper's log lines and the machine's transparent
// proxy configuration for a start, a stop, a denied approval and an
// approval that never comes; the stand-in app only for a crash, which the
// simulated system cannot cause.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "extension_fixture.hpp"
#include "taviscor/extension_host_testing/install.hpp"
#include "taviscor/helper/client.hpp"
#include "taviscor/helper/service.hpp"
#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/testing/child_process.hpp"
#include "taviscor/testing/eventually.hpp"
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
    auto app = extension_host_testing::install_extension_host_app(root_, {.in_desktop_bundle = true});
    ASSERT_TRUE(app) << app.error();
    sign("/Applications/Taviscor Desktop.app");
    std::vector<std::string> environment = platform::env_snapshot();
    environment.push_back("TAVISCOR_SIM_ROOT=" + root_.string());
    environment.push_back("TAVISCOR_SIM_UID=0");
    environment.push_back("TAVISCOR_APP_LOG_DIR=");
    environment.push_back("TAVISCOR_CRASH_DSN=");
    environment.push_back("TAVISCOR_MODE=");
    environment.push_back("TAVISCOR_WATCHDOG_PROXY_PORT=9");  // nothing listens there
    fs::create_directories(root_ / "var/run");
    // Run from its installed path, as launchd runs it: the app is started
    // through that path.
    auto child =
        platform::spawn_child({install_helper(), {}, environment, {}}, [](const platform::ChildEvent&) {});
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
  nlohmann::json tool(const char* program, std::vector<std::string> args) {
    auto ran = env_->run_tool(program, args);
    EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error().message());
    return ran ? nlohmann::json::parse(ran->out, nullptr, false) : nlohmann::json();
  }
  // The app's transparent proxy configuration on the machine, null before any.
  nlohmann::json configuration() {
    auto all = tool("/usr/libexec/nehelper", {"list"})["transparent_proxies"].value(
        "com.taviscor.desktop.host", nlohmann::json::array());
    return all.empty() ? nlohmann::json() : all[0];
  }
  // The user ids the app's framework calls came from.
  std::set<std::string> app_uids() {
    std::set<std::string> uids;
    for (const auto& call : sim_macos::read_call_log(root_).value_or(std::vector<nlohmann::json>{})) {
      const bool by_test = call["args"][0] == "policy" || call["args"][0] == "list";  // this test's own calls
      if ((call["tool"] == "nehelper" || call["tool"] == "sysextd") && !by_test)
        uids.insert(call.value("uid", "none"));
    }
    return uids;
  }
  std::string infos() const { return testing::read_file(root_.string() + "/var/log/taviscor_helper.log"); }

  std::optional<platform::Child> helper_;
  std::optional<HelperClient> client_;
};

TEST_F(ExtensionProxyThroughHelper, DeniedStartThenStartAndStop) {
  // The user denies the first activation: the app's words are the reply,
  // nothing is saved and no watchdog is armed.
  (void)tool("/usr/libexec/sysextd", {"policy", "deny"});
  EXPECT_EQ(client_->send_command_with_response(protocol::StartExtensionProxy{std::nullopt}),
            std::unexpected(std::string(
                "[Helper Error] Extension com.taviscor.desktop.extension requires user "
                "approval\nSystem extension request failed: The user denied the system extension")));
  EXPECT_TRUE(configuration().is_null());
  EXPECT_EQ(errors().find("Arming"), std::string::npos);

  (void)tool("/usr/libexec/sysextd", {"policy", "allow"});
  const std::string socket = (root_ / "monitor.sock").string();
  EXPECT_EQ(client_->send_command_with_response(protocol::StartExtensionProxy{socket}),
            "Extension Host command succeeded");
  // The app ran as the console user, never as root, and left the
  // configuration enabled with the socket path for the provider, which
  // then connects.
  EXPECT_EQ(app_uids(), std::set<std::string>{"501"});
  auto saved = configuration();
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["protocol"]["provider_configuration"], (nlohmann::json{{"monitoringSocketPath", socket}}));
  EXPECT_TRUE(testing::eventually([&] { return configuration()["status"] == 3; }));
  // The desktop (this test) is the peer: a watchdog is armed for it.
  EXPECT_NE(errors().find("[ExtensionWatchdog] Arming generation=1 app_pid=" +
                          std::to_string(platform::current_process_id()) + " app_path=Some(\""),
            std::string::npos)
      << errors();
  EXPECT_TRUE(testing::eventually([&] {
    return infos().find(
               "[ExtensionWatchdog] Started for app pid=" + std::to_string(platform::current_process_id()) +
               " generation=1") != std::string::npos;
  })) << infos();

  EXPECT_EQ(client_->send_command_with_response(protocol::StopExtensionProxy{}),
            "Extension Host command succeeded");
  EXPECT_EQ(configuration()["enabled"], false);
  EXPECT_EQ(configuration()["status"], 1);
  EXPECT_NE(errors().find("[ExtensionWatchdog] Invalidated watchdogs new_generation=2"), std::string::npos)
      << errors();
  EXPECT_TRUE(testing::eventually([&] {
    return infos().find("Exiting stale generation=1") != std::string::npos;
  })) << infos();
}

// While one start waits for an approval that never comes, the helper serves
// other connections; the waiting command holds only its own thread.
TEST_F(ExtensionProxyThroughHelper, AnAppWaitingForApprovalHoldsOnlyItsOwnCommand) {
  (void)tool("/usr/libexec/sysextd", {"policy", "ask"});
  auto waiting = std::async(std::launch::async, [&] {
    return client_->send_command_with_response(protocol::StartExtensionProxy{std::nullopt});
  });
  // The request waits for the user once the app has asked (a sanitizer
  // build of the app takes a while to get there).
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& call : sim_macos::read_call_log(root_).value_or(std::vector<nlohmann::json>{})) {
          if (call["tool"] == "sysextd" && call["args"][0] == "poll") return true;
        }
        return false;
      },
      std::chrono::seconds(80)));
  EXPECT_EQ(client_->send_command_with_response(protocol::Ping{}), "Pong");
  // The app ends (here: it is killed) and the waiting command gets the
  // app's last words as its failure.
  auto killed = env_->run_tool("/usr/bin/pkill", {"-9", "-f", "Taviscor.app/Contents/MacOS/Taviscor"});
  ASSERT_TRUE(killed && killed->exit_code == 0);
  EXPECT_EQ(waiting.get(),
            std::unexpected(std::string(
                "[Helper Error] Extension com.taviscor.desktop.extension requires user approval")));
  EXPECT_EQ(errors().find("Arming"), std::string::npos);
}

// An app that crashes: only the stand-in does that.
TEST_F(ExtensionProxyThroughHelper, ACrashedAppIsTheReply) {
  install({});
  behave({{"start", "crash"}});
  EXPECT_EQ(
      client_->send_command_with_response(protocol::StartExtensionProxy{std::nullopt}),
      std::unexpected(std::string("[Helper Error] Extension Host exited with status signal: 6 (SIGABRT)")));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0]["uid"], "501");
}

}  // namespace
}  // namespace taviscor::helper
