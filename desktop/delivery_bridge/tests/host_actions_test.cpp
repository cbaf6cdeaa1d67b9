// The desktop's host actions on a simulated Mac: a helper installation that
// cannot complete fails with its text and leaves nothing half installed;
// paths full of shell and XML metacharacters change nothing the scripts
// run; operations that need the helper fail when it is not there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "taviscor/desktop/delivery_bridge/host_actions.hpp"
#include "taviscor/desktop/delivery_bridge/testing/simulated_mac.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/sim_macos/sim_root.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::delivery_bridge {
namespace {

namespace fs = std::filesystem;
using delivery::DeliveryErrorKind;

// Gives each test a new simulated Mac and points TMPDIR at an empty folder below its root, so that
// anything an installation stages and forgets can be seen there.
class HostActions : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = mac_.root() / "user-tmp";
    fs::create_directories(temp_);
    platform::set_env("TMPDIR", temp_.string());
  }
  // The folder goes away with mac_ after this, so TMPDIR must not go on naming it in the next
  // test.
  void TearDown() override { platform::unset_env("TMPDIR"); }

  std::string release_helper() const {
    return (testing::SimulatedMac::dev_release_dir() / "resources/taviscor-helper").string();
  }
  // The ".install" names are checked beside the final ones, so a copy abandoned half way counts as
  // a leftover too. The temporary folder itself must still exist, because is_empty throws on a
  // missing path.
  bool nothing_left_of_the_install() const {
    const fs::path tools = mac_.root() / "Library/PrivilegedHelperTools";
    const fs::path jobs = mac_.root() / "Library/LaunchDaemons";
    return fs::is_empty(temp_) && !mac_.helper_installed() && !mac_.helper_loaded() &&
           !fs::exists(jobs / "com.taviscor.helper.plist") &&
           !fs::exists(jobs / "com.taviscor.helper.plist.install") &&
           !fs::exists(tools / "com.taviscor.helper.install");
  }

  testing::SimulatedMac mac_;
  fs::path temp_;
};

// The cases make one simulated tool fail at a time, from the prompt itself to steps of the
// installation behind it. They share one Mac, so each round also starts from what the previous one
// left, which the last check of the loop requires to be nothing.
TEST_F(HostActions, AHelperInstallThatCannotCompleteFailsWithItsTextAndInstallsNothing) {
  struct Case {
    const char* name;
    // What the simulated tools are told to do wrong: the tool's name, its exit status and its
    // stderr. "args" narrows a fault to matching calls: "^load" is anchored at the start, so it
    // fits "load ..." but not "unload ...".
    nlohmann::json faults;
    // Text the error's detail must contain. It is the tool's own stderr, except in the case that
    // prints nothing, where the installer supplies a sentence.
    const char* text;
  };
  const Case cases[] = {
      {"prompt denied",
       nlohmann::json::array({{{"tool", "osascript"},
                               {"status", 1},
                               {"stderr", "0:0: execution error: User canceled. (-128)\n"}}}),
       "0:0: execution error: User canceled. (-128)"},
      {"prompt failing without a word", nlohmann::json::array({{{"tool", "osascript"}, {"status", 1}}}),
       "Helper installation failed without stderr output"},
      {"job not loading",
       nlohmann::json::array({{{"tool", "launchctl"},
                               {"args", "^load"},
                               {"status", 5},
                               {"stderr", "Load failed: 5: Input/output error\n"}}}),
       "Load failed: 5: Input/output error"},
      {"ownership refused",
       nlohmann::json::array(
           {{{"tool", "chown"}, {"status", 1}, {"stderr", "chown: Operation not permitted\n"}}}),
       "chown: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_macos::write_faults(mac_.root(), c.faults).has_value());
    DesktopHostActions actions(mac_.host());
    auto installed = actions.install_helper_blocking(release_helper(), "0.1.6");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, DeliveryErrorKind::Platform);
    EXPECT_NE(installed.error().detail.find(c.text), std::string::npos) << installed.error().detail;
    EXPECT_TRUE(nothing_left_of_the_install());
  }
}

// The script exits at once with status 0, so it starts without an error but nothing ever answers.
// The installation must notice this by waiting, not by an exit code.
TEST_F(HostActions, AHelperThatNeverAnswersFailsTheInstall) {
  const fs::path silent = mac_.root() / "silent-helper";
  std::ofstream(silent) << "#!/bin/sh\nexit 0\n";
  fs::permissions(silent, fs::perms::owner_all);
  // Shortens the wait of 4000 ms set by SimulatedMac, because this test always sits through it.
  mac_.host()->helper_options.ready_wait = std::chrono::milliseconds(1000);
  DesktopHostActions actions(mac_.host());
  auto installed = actions.install_helper_blocking(silent.string(), "0.1.6");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind, DeliveryErrorKind::Platform);
  EXPECT_TRUE(installed.error().detail.starts_with("Helper installed but not responding: "))
      << installed.error().detail;
  // The expected message says the helper was installed, so just the staging folder is checked here
  // and not the installed files.
  EXPECT_TRUE(fs::is_empty(temp_));
}

// The error must be the exact path_not_found for the source, and the call log must show that the
// user was not bothered with an osascript prompt first.
TEST_F(HostActions, AMissingSourceFailsBeforeAnyPrompt) {
  DesktopHostActions actions(mac_.host());
  const std::string missing = (mac_.root() / "no-helper").string();
  auto installed = actions.install_helper_blocking(missing, "0.1.6");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), delivery::DeliveryError::path_not_found(missing));
  auto calls = sim_macos::read_call_log(mac_.root());
  ASSERT_TRUE(calls.has_value());
  for (const auto& call : *calls) EXPECT_NE(call.value("tool", ""), "osascript");
}

// Quotes, "$(...)", back quotes, newlines and XML's characters in the staged
// path and the log folder reach the scripts as data: the helper installs and
// loads, its job names the log folder, and no embedded command ran.
TEST_F(HostActions, PathsWithMetacharactersChangeNothingTheScriptsRun) {
  // Evidence file: it comes into being if a shell runs one of the touch commands embedded in the
  // paths below.
  const fs::path marker = mac_.root() / "pwned";
  // The apostrophe would end a single-quoted shell string and the double quotes a double-quoted
  // one. The two touch forms would then run, or would run even inside double quotes.
  const std::string sneaky = "it's $(touch " + marker.string() + ") `touch " + marker.string() + "` \"q\"";
  const fs::path temp = mac_.root() / ("tmp " + sneaky);
  // The marker's path brings its own slashes into the name, so this is a chain of nested folders
  // and not a single one. create_directories makes them all, and temp is the innermost.
  fs::create_directories(temp);
  platform::set_env("TMPDIR", temp.string());
  // The newline and "&<x>" are aimed at the job's plist, where the path is written as XML text.
  // The test does not create this folder, yet expects the helper's log in it later. The variable
  // is cleared by SimulatedMac's destructor, not by TearDown.
  const fs::path log_dir = mac_.root() / ("logs\n" + sneaky + " &<x>");
  platform::set_env("TAVISCOR_APP_LOG_DIR", log_dir.string());

  DesktopHostActions actions(mac_.host());
  auto installed = actions.install_helper_blocking(release_helper(), "0.1.6");
  ASSERT_TRUE(installed.has_value()) << installed.error().diagnostic();
  EXPECT_TRUE(mac_.helper_installed());
  EXPECT_TRUE(mac_.helper_loaded());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_TRUE(fs::exists(log_dir / "taviscor_helper.log"));
  const std::string job = taviscor::testing::read_file(
      (mac_.root() / "Library/LaunchDaemons/com.taviscor.helper.plist").string());
  // " &<x>" escaped once reads "&amp;&lt;x&gt;". Unescaped text would not match, and neither would
  // text escaped twice, which begins "&amp;amp;".
  EXPECT_NE(job.find("&amp;&lt;x&gt;"), std::string::npos) << job;
  // The search above covers one fragment. The lint checks that the plist as a whole still parses.
  EXPECT_EQ(mac_.run_as_root({(mac_.root() / "usr/bin/plutil").string(), "-lint",
                              (mac_.root() / "Library/LaunchDaemons/com.taviscor.helper.plist").string()}),
            0);

  // The installed helper of the expected version answers: no second prompt.
  auto prompts = [&] {
    std::size_t count = 0;
    // An unreadable log counts as no calls, and an entry without a tool name is passed over.
    for (const auto& call : sim_macos::read_call_log(mac_.root()).value_or(std::vector<nlohmann::json>{})) {
      count += call.value("tool", "") == "osascript";
    }
    return count;
  };
  const std::size_t before = prompts();
  // A new object, so skipping the prompt cannot rest on anything the first one remembered in
  // itself.
  DesktopHostActions again(mac_.host());
  ASSERT_TRUE(again.install_helper_blocking(release_helper(), "0.1.6").has_value());
  EXPECT_EQ(prompts(), before);

  // Removal takes it all away again.
  ASSERT_TRUE(again.remove_helper_blocking().has_value());
  EXPECT_FALSE(mac_.helper_installed());
  EXPECT_FALSE(mac_.helper_loaded());
}

// No helper is ever installed on this Mac. The three removals must report that with one and the
// same text, while the secret store treats it differently for reading and for writing.
TEST_F(HostActions, OperationsThatNeedTheHelperFailWithoutIt) {
  DesktopHostActions actions(mac_.host());
  const std::string not_installed =
      "Privileged Helper is NOT installed. Please run: sudo ./setup_privileged_helper.sh";
  const std::string ca = (mac_.root() / "home/.mitmproxy/mitmproxy-ca-cert.pem").string();
  EXPECT_EQ(actions.remove_certificate_blocking(ca).error(),
            delivery::DeliveryError::platform(not_installed));
  EXPECT_EQ(actions.remove_network_extension_blocking().error(),
            delivery::DeliveryError::platform(not_installed));
  EXPECT_EQ(actions.remove_node_ca_setup_blocking(ca).error(),
            delivery::DeliveryError::platform(not_installed));
  // A missing app is reported before the helper is asked.
  const std::string app = (mac_.root() / "resources/resources/Taviscor.app").string();
  EXPECT_EQ(actions.install_network_extension_blocking(app).error(),
            delivery::DeliveryError::path_not_found(app));
  // The secret store answers "no secret" when the helper is down.
  DesktopSecretStore secrets(mac_.host());
  EXPECT_EQ(secrets.get_secret_blocking("rendezvous_secret"), std::nullopt);
  // The bytes FF FE are not valid UTF-8. The error's kind is Secret and not Platform, so the value
  // is what gets refused, not the absent helper.
  EXPECT_EQ(secrets.put_secret_blocking("rendezvous_secret", "\xff\xfe").error().kind,
            DeliveryErrorKind::Secret);
  // A name other than the rendezvous secret is accepted even though no helper is there.
  EXPECT_TRUE(secrets.put_secret_blocking("other", "x").has_value());
}

// A release may set the proxy mode in memory; a value naming no mode is
// refused with its text and leaves the mode as it was.
TEST(ReleaseSettings, OnlyAValidProxyModeChangesTheRecord) {
  using Ops = std::vector<delivery::SettingOp>;
  // Operations apply in order and the last valid one wins: "regular" then "extension" ends as
  // extension. A refused value does not undo an earlier one, so "regular" then "Regular" stays
  // regular with one error. Keys are matched exactly: "Proxy_mode" changes nothing and is not
  // reported either.
  const struct {
    Ops ops;
    config::ProxyMode mode;
    std::vector<std::string> refused;
  } rows[] = {
      {{}, config::ProxyMode::extension, {}},
      {{{"proxy_mode", "regular"}, {"detection_mode", "monitor"}}, config::ProxyMode::regular, {}},
      {{{"proxy_mode", "regular"}, {"proxy_mode", "extension"}}, config::ProxyMode::extension, {}},
      {{{"proxy_mode", "regular"}, {"proxy_mode", "Regular"}},
       config::ProxyMode::regular,
       {"setting proxy_mode: unknown variant `Regular`, expected `extension` or `regular`"}},
      {{{"proxy_mode", ""}, {"Proxy_mode", "regular"}},
       config::ProxyMode::extension,
       {"setting proxy_mode: unknown variant ``, expected `extension` or `regular`"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ops.size());
    // A new record for each row, so the mode starts at extension, as the row without operations
    // shows.
    config::ConfigState config;
    std::vector<config::DesktopError> expected;
    for (const std::string& text : row.refused) expected.push_back(config::DesktopError::invalid_input(text));
    EXPECT_EQ(apply_release_settings(row.ops, &config), expected);
    EXPECT_EQ(config.get().proxy_mode, row.mode);
    // The second row asks for "monitor", and the record must still say protect, without an error
    // being reported.
    EXPECT_EQ(config.get().detection_mode, config::DetectionMode::protect)
        << "a release sets no detection mode";
  }
  // Without a record to change, the settings are passed over and no error comes back.
  EXPECT_TRUE(apply_release_settings({{"proxy_mode", "regular"}}, nullptr).empty());
}

}  // namespace
}  // namespace taviscor::desktop::delivery_bridge
