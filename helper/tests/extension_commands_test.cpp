// The extension host launcher and the two extension proxy commands, against
// the stand-in app on a simulated Mac: lookups, outcomes, the environment the
// app gets, and how the commands arm and invalidate the watchdog.

#include "taviscor/helper/extension_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "extension_fixture.hpp"
#include "taviscor/helper/extension_host.hpp"
#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/user.hpp"

namespace taviscor::helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::SimulatedMac;
using Level = observability::LogLevel;

class ExtensionHostTest : public SimulatedMac {
 protected:
  ExtensionHostOptions options() { return {.user_launcher = install_helper()}; }
};

TEST_F(ExtensionHostTest, TheAppIsTakenOnlyFromTheSystemApplicationsFolder) {
  const std::string not_found_production =
      "Taviscor Desktop bundle with id 'com.taviscor.desktop' not found in /Applications.";
  const std::string not_found_development = "Taviscor.app not found (DEV mode). Install it to /Applications.";
  EXPECT_EQ(find_extension_host(*env_, RunMode::production), std::unexpected(not_found_production));
  EXPECT_EQ(find_extension_host(*env_, RunMode::development), std::unexpected(not_found_development));

  // A bundle in a user's own folder (another user could have put it there)
  // is never taken, whatever it holds.
  install({.applications_dir = "/Users/alex/Applications"});
  install({.in_desktop_bundle = false, .applications_dir = "/Users/alex/Applications"});
  EXPECT_EQ(find_extension_host(*env_, RunMode::production), std::unexpected(not_found_production));
  EXPECT_EQ(find_extension_host(*env_, RunMode::development), std::unexpected(not_found_development));

  // The older inner path of a qualifying desktop bundle is taken...
  install({.under_resources_folder = false});
  EXPECT_EQ(find_extension_host(*env_, RunMode::production),
            "/Applications/Taviscor Desktop.app/Contents/Resources/Taviscor.app/Contents/MacOS/Taviscor");
  // ...and the newer one first when both are there.
  install({});
  EXPECT_EQ(
      find_extension_host(*env_, RunMode::production),
      "/Applications/Taviscor Desktop.app/Contents/Resources/resources/Taviscor.app/Contents/MacOS/Taviscor");

  // Another identifier, or a plutil answer of "(null)", passes the bundle over.
  for (const std::string id : {"com.example.other", "(null)"}) {
    install({.bundle_id = id});
    EXPECT_EQ(find_extension_host(*env_, RunMode::production), std::unexpected(not_found_production)) << id;
  }
  // A qualifying bundle without either inner app is no app.
  install({});
  fs::remove_all(root_ / "Applications/Taviscor Desktop.app/Contents/Resources");
  EXPECT_FALSE(find_extension_host(*env_, RunMode::production).has_value());

  // Development takes the standalone app of /Applications.
  EXPECT_FALSE(find_extension_host(*env_, RunMode::development).has_value());
  install({.in_desktop_bundle = false});
  EXPECT_EQ(find_extension_host(*env_, RunMode::development),
            "/Applications/Taviscor.app/Contents/MacOS/Taviscor");
}

// In production only a desktop bundle whose signature is intact and names
// its maker is taken: its Info.plist alone proves nothing.
TEST_F(ExtensionHostTest, ProductionChecksTheDesktopBundlesSignature) {
  const std::string app =
      "/Applications/Taviscor Desktop.app/Contents/Resources/resources/Taviscor.app/Contents/MacOS/Taviscor";
  const std::string failed = "Taviscor Desktop bundle in /Applications failed its code signature check: ";
  install({});
  EXPECT_EQ(find_extension_host(*env_, RunMode::production, "TAVTEAM001"), app);
  EXPECT_EQ(find_extension_host(*env_, RunMode::production), app);
  EXPECT_EQ(desktop_bundle_requirement("TAVTEAM001"),
            "identifier \"com.taviscor.desktop\" and anchor apple generic and certificate leaf[subject.OU] = "
            "\"TAVTEAM001\"");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"unsigned",
       [&] { fs::remove_all(root_ / "Applications/Taviscor Desktop.app/Contents/_CodeSignature"); },
       "/Applications/Taviscor Desktop.app: code object is not signed at all"},
      {"changed after signing",
       [&] { std::ofstream(root_.string() + app, std::ios::app) << "\n# planted\n"; },
       "/Applications/Taviscor Desktop.app: a sealed resource is missing or invalid"},
      {"another team",
       [&] { sign("/Applications/Taviscor Desktop.app", "Developer ID Application: Someone (OTHER00001)"); },
       "/Applications/Taviscor Desktop.app: valid on disk\n/Applications/Taviscor Desktop.app: does not "
       "satisfy its "
       "designated Requirement\ntest-requirement: code failed to satisfy specified code requirement(s)"},
      {"self-signed", [&] { sign("/Applications/Taviscor Desktop.app", "Taviscor Local Signing"); },
       "/Applications/Taviscor Desktop.app: valid on disk\n/Applications/Taviscor Desktop.app: does not "
       "satisfy its "
       "designated Requirement\ntest-requirement: code failed to satisfy specified code requirement(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install({});
    c.arrange();
    EXPECT_EQ(find_extension_host(*env_, RunMode::production, "TAVTEAM001"), std::unexpected(failed + c.why));
  }
  // Through the launcher too: the app is never run.
  EXPECT_EQ(run_extension_host(*env_, {.user_launcher = install_helper(), .signing_team_id = "TAVTEAM001"},
                               kStartProxyArgument, std::nullopt),
            std::unexpected(failed + cases.back().why));
  EXPECT_TRUE(runs().empty());
}

TEST_F(ExtensionHostTest, OutcomesOfTheAppBecomeTheReplyTexts) {
  install({});
  // Only the hung case waits out its limit; the others get a limit a busy
  // machine cannot reach.
  const ExtensionHostOptions options{
      .start_time_limit = 60s, .stop_time_limit = 60s, .user_launcher = install_helper()};
  ExtensionHostOptions hang_options = options;
  hang_options.start_time_limit = 1500ms;
  hang_options.stop_time_limit = 1500ms;
  struct Case {
    const char* behaviour;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"succeed", "Extension Host command succeeded"},
      {"approve", "Extension Host command succeeded"},
      // Everything the app printed, trimmed: the approval line and the failure.
      {"deny",
       std::unexpected(std::string("Extension com.taviscor.desktop.extension requires user approval\n"
                                   "System extension request failed: The user denied the system extension"))},
      {"fail", std::unexpected(std::string("Error saving preferences: permission denied"))},
      {"silent", std::unexpected(std::string("Extension Host exited with status exit status: 1"))},
      {"no_extension", std::unexpected(std::string("Failed to find any system extensions"))},
      {"crash", std::unexpected(std::string("Extension Host exited with status signal: 6 (SIGABRT)"))},
      // The user never answers: the wait ends at the limit with what the app said last.
      {"hang",
       std::unexpected(std::string("Extension Host did not finish within 1 seconds and was stopped: "
                                   "Extension com.taviscor.desktop.extension requires user approval"))},
  };
  for (const Case& c : cases) {
    behave({{"start", c.behaviour}, {"approval_ms", 50}});
    const bool hangs = std::string_view(c.behaviour) == "hang";
    const auto outcome =
        run_extension_host(*env_, hangs ? hang_options : options, kStartProxyArgument, std::nullopt);
    EXPECT_EQ(outcome, c.expected) << c.behaviour << ": " << (outcome ? *outcome : outcome.error());
  }
  // The hung app was killed with its launcher, not left behind.
  const auto all = runs();
  ASSERT_EQ(all.size(), std::size(cases));
  const int hung_pid = all.back()["pid"];
  for (int i = 0; i < 200 && env_->process_exists(hung_pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(env_->process_exists(hung_pid));

  // The app runs in the console user's session as that user (the helper
  // gave up root on its way), with the argument alone.
  EXPECT_EQ(all.front()["args"], nlohmann::json::array({"--start-proxy"}));
  EXPECT_EQ(all.front()["session"], "501");
  EXPECT_EQ(all.front()["uid"], "501");
}

TEST_F(ExtensionHostTest, MonitoringSocketPathReachesTheAppOnlyWhenGiven) {
  install({});
  const ExtensionHostOptions options = this->options();
  ASSERT_TRUE(run_extension_host(*env_, options, kStartProxyArgument, std::nullopt));
  ASSERT_TRUE(run_extension_host(*env_, options, kStartProxyArgument, std::string()));
  ASSERT_TRUE(run_extension_host(*env_, options, kStartProxyArgument, std::string("  /tmp/mon.sock\n")));
  ASSERT_TRUE(run_extension_host(*env_, options, kStopProxyArgument, std::nullopt));
  const auto all = runs();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0]["monitoring_socket_path"].is_null());
  EXPECT_EQ(all[1]["monitoring_socket_path"], "");
  EXPECT_EQ(all[2]["monitoring_socket_path"], "  /tmp/mon.sock\n");
  EXPECT_EQ(all[3]["args"], nlohmann::json::array({"--stop-proxy"}));
  EXPECT_TRUE(all[3]["monitoring_socket_path"].is_null());
}

TEST_F(ExtensionHostTest, LaunchAndConsoleFailuresAreReplyTexts) {
  install({});
  // Without the launcher that gives up root, the app is not run at all.
  EXPECT_EQ(run_extension_host(*env_, {}, kStartProxyArgument, std::nullopt),
            std::unexpected(std::string(
                "Extension Host is not run: the helper's own path, which gives up root for it, is unknown")));
  EXPECT_TRUE(runs().empty());
  // The launcher never runs a program as root.
  auto as_root = env_->run_tool(
      "/bin/launchctl", {"asuser", "501", options().user_launcher, "--run-as-user", "0", "--", "/bin/true"});
  ASSERT_TRUE(as_root);
  EXPECT_EQ(as_root->err, "taviscor-helper: refusing to run a program as root\n");
  fs::remove(root_ / "bin/launchctl");
  auto launched = run_extension_host(*env_, options(), kStartProxyArgument, std::nullopt);
  EXPECT_EQ(launched,
            std::unexpected(std::string(
                "Failed to launch Extension Host via launchctl: No such file or directory (os error 2)")));
  fs::remove(root_ / "usr/bin/stat");
  auto console = run_extension_host(*env_, options(), kStartProxyArgument, std::nullopt);
  ASSERT_FALSE(console);
  EXPECT_TRUE(console.error().starts_with("stat failed: ")) << console.error();
}

class ExtensionCommandsTest : public SimulatedMac {
 protected:
  ExtensionProxyOptions options() {
    ExtensionProxyOptions o;
    o.host.start_time_limit = 2s;
    o.host.stop_time_limit = 2s;
    o.host.user_launcher = install_helper();
    o.watchdog.pause = 50ms;
    o.watchdog.proxy_port = 9;  // nothing listens: the proxy reads as down, which is no error
    o.log = log_.sink();
    return o;
  }
};

TEST_F(ExtensionCommandsTest, StartArmsAWatchdogAndStopInvalidatesIt) {
  install({});
  ExtensionProxyCommands commands(*env_, options());
  const std::int32_t self = platform::current_process_id();
  const auto started = commands.start_extension_proxy(std::string("/tmp/mon.sock"), self);
  EXPECT_EQ(started, protocol::HelperResponse::success("Extension Host command succeeded"));
  EXPECT_EQ(commands.generation(), 1u);
  const std::string path = *env_->process_path(self);
  EXPECT_TRUE(log_.has("[ExtensionWatchdog] Arming generation=1 app_pid=" + std::to_string(self) +
                           " app_path=Some(\"" + path + "\")",
                       Level::error))
      << log_.dump();
  EXPECT_EQ(commands.running_watchdogs(), 1u);

  // A start without the peer's process id arms nothing and leaves the
  // running watchdog alone.
  EXPECT_TRUE(commands.start_extension_proxy(std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(log_.has("[ExtensionWatchdog] No app PID available; watchdog not started", Level::error));
  EXPECT_EQ(commands.generation(), 1u);
  EXPECT_EQ(commands.running_watchdogs(), 1u);

  // A failed start neither arms nor invalidates.
  behave({{"start", "deny"}});
  EXPECT_EQ(commands.start_extension_proxy(std::nullopt, self),
            protocol::HelperResponse::error(
                "Extension com.taviscor.desktop.extension requires user approval\n"
                "System extension request failed: The user denied the system extension"));
  EXPECT_EQ(commands.generation(), 1u);
  EXPECT_EQ(commands.running_watchdogs(), 1u);

  // A stop invalidates before it runs the app, so even a failed stop
  // leaves no watchdog.
  behave({{"stop", "fail"}});
  EXPECT_EQ(commands.stop_extension_proxy(),
            protocol::HelperResponse::error("Error saving preferences (disable): permission denied"));
  EXPECT_TRUE(log_.has("[ExtensionWatchdog] Invalidated watchdogs new_generation=2", Level::error));
  ASSERT_TRUE(commands.wait_for_watchdogs(0, 5s));
  EXPECT_TRUE(log_.has("[ExtensionWatchdog] Exiting stale generation=1", Level::info)) << log_.dump();

  // A stop with nothing running still advances the generation.
  behave({});
  EXPECT_EQ(commands.stop_extension_proxy(),
            protocol::HelperResponse::success("Extension Host command succeeded"));
  EXPECT_EQ(commands.generation(), 3u);
  const auto all = runs();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["monitoring_socket_path"], "/tmp/mon.sock");
  EXPECT_EQ(all[4]["args"], nlohmann::json::array({"--stop-proxy"}));
}

TEST_F(ExtensionCommandsTest, TwoStartsLeaveOnlyTheNewerWatchdog) {
  install({});
  ExtensionProxyCommands commands(*env_, options());
  ASSERT_TRUE(commands.start_extension_proxy(std::nullopt, platform::current_process_id()).ok());
  ASSERT_TRUE(commands.start_extension_proxy(std::nullopt, platform::current_process_id()).ok());
  ASSERT_TRUE(commands.wait_for_watchdogs(1, 5s));
  EXPECT_TRUE(log_.has("[ExtensionWatchdog] Exiting stale generation=1", Level::info)) << log_.dump();
  EXPECT_EQ(log_.count_with("Exiting stale generation=2"), 0u);
  EXPECT_EQ(commands.running_watchdogs(), 1u);
}

// The desktop application quits without stopping the proxy: the watchdog
// stops the extension proxy through the app itself and sends no event.
TEST_F(ExtensionCommandsTest, AWatchdogStopsTheProxyWhenTheDesktopIsGone) {
  install({});
  auto desktop = platform::spawn_child({"/bin/sleep", {"600"}, {}, {}}, [](const platform::ChildEvent&) {});
  ASSERT_TRUE(desktop);
  ExtensionProxyCommands commands(*env_, options());
  ASSERT_TRUE(commands.start_extension_proxy(std::string("/tmp/none.sock"), desktop->pid()).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(commands.running_watchdogs(), 1u);
  ASSERT_TRUE(desktop->kill());
  desktop->wait();
  ASSERT_TRUE(commands.wait_for_watchdogs(0, 10s)) << log_.dump();
  EXPECT_EQ(commands.generation(), 2u);
  EXPECT_EQ(log_.count_with("[ExtensionWatchdog] Force-disabling extension proxy app_alive=false"), 1u)
      << log_.dump();
  EXPECT_TRUE(log_.has("[ExtensionWatchdog] Invalidated watchdogs new_generation=2", Level::error));
  EXPECT_EQ(log_.count_with("Requesting app stop proxy"), 0u);
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["args"], nlohmann::json::array({"--stop-proxy"}));
  EXPECT_EQ(extension_host_standin::read_standin_proxy(root_)["running"], false);
}

}  // namespace
}  // namespace taviscor::helper
