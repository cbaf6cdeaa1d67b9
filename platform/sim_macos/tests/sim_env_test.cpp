// The platform's simulated environment over a laid-out root: the system
// tools it runs by their macOS paths are the simulated Mac's.

#include <gtest/gtest.h>

#include "sim.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace taviscor::sim_macos {
namespace {

class SimEnvOverRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sim_macos_env_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    ASSERT_TRUE(lay_out_root(root_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// Owners and user names are the simulated Mac's: an owner change is
// recorded by its chown on the entry itself, never a link's target.
TEST_F(SimEnvOverRootTest, OwnersAndUserNamesAreTheSimulatedMacs) {
  platform::set_env("TAVISCOR_SIM_UID", "0");
  platform::SimEnv env({.root = root_});
  auto name = env.user_name(501);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "alex");
  EXPECT_EQ(env.user_name(777), std::string());

  auto home = env.open_directory((root_ / "Users/alex").string(), false);
  ASSERT_TRUE(home) << home.error().message();
  ASSERT_TRUE((*home)->write_file(".zshrc", "x\n", {.owner = platform::FileOwner{501, 20}}));
  fs::create_symlink("/etc/passwd", root_ / "Users/alex/link");
  EXPECT_FALSE((*home)->set_owner("link", {501, 20}));  // a link is refused, its target untouched
  ASSERT_TRUE((*home)->set_owner("Library", {501, 20}));
  ASSERT_TRUE(env.set_owner(root_ / "var/run", {.uid = 501, .gid = std::nullopt}));
  auto state = read_state(root_);
  ASSERT_TRUE(state);
  const Json owners = (*state)["file_owners"];
  EXPECT_EQ(owners["/Users/alex/.zshrc"], (Json{{"uid", 501}, {"gid", 20}}));
  EXPECT_FALSE(owners.contains("/Users/alex/link"));
  EXPECT_EQ(owners["/Users/alex/Library"]["uid"], 501);
  EXPECT_FALSE(owners.contains("/etc/passwd"));
  EXPECT_EQ(owners["/var/run"], (Json{{"uid", 501}}));
  // A change a plain user may not make fails like the system call.
  platform::set_env("TAVISCOR_SIM_UID", "501");
  auto refused = env.set_owner(root_ / "var/run", {.uid = 0, .gid = std::nullopt});
  platform::set_env("TAVISCOR_SIM_UID", "0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().op, platform::Op::set_owner);
}

TEST_F(SimEnvOverRootTest, ToolsConsoleUserAndInjectedFailures) {
  platform::SimEnv env({.root = root_});
  auto console = env.console_user();
  ASSERT_TRUE(console) << console.error().message();
  EXPECT_EQ(*console, 501u);

  // The helper's QUIC block: the rule set on standard input, as root.
  const platform::ToolOptions as_root{.input = "block drop quick proto udp from any to any port 443\n",
                                      .extra_env = {"TAVISCOR_SIM_UID=0"}};
  auto loaded = env.run_tool("/sbin/pfctl", {"-a", "com.apple/250.TaviscorQUIC", "-f", "-"}, as_root);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->exit_code, 0) << loaded->err;
  auto state = read_state(root_);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pf"]["anchors"]["com.apple/250.TaviscorQUIC"].size(), 1u);

  // An injected failure reaches the caller as the tool's status and text.
  ASSERT_TRUE(write_faults(root_, Json::array({{{"tool", "pfctl"},
                                                {"args", "^-e$"},
                                                {"status", 1},
                                                {"stderr", "pfctl: DIOCSTART: Device busy\n"}}})));
  auto enabled = env.run_tool("/sbin/pfctl", {"-e"}, {.extra_env = {"TAVISCOR_SIM_UID=0"}});
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->exit_code, 1);
  EXPECT_EQ(enabled->err, "pfctl: DIOCSTART: Device busy\n");
  state = read_state(root_);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pf"]["enabled"], false);

  // Paths the environment resolved through a link to the root are the
  // simulated Mac's own paths.
  const fs::path link = root_.string() + "-link";
  fs::create_symlink(root_, link);
  platform::SimEnv linked({.root = link});
  auto owner = linked.run_tool("/usr/bin/stat", {"-f", "%u", linked.system_path("/dev/console").string()});
  fs::remove(link);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->out, "501\n");

  // A tool the simulated Mac does not have is not found, never the machine's own.
  auto absent = env.run_tool("/usr/bin/true", {});
  EXPECT_FALSE(absent);
}

}  // namespace
}  // namespace taviscor::sim_macos
