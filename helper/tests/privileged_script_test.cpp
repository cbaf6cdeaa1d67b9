#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "taviscor/helper/client.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/sim_macos/sim_root.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The script's temporary folder is the test's own, so what stays behind in
// it can be checked.
class PrivilegedScript : public ::testing::Test {
 protected:
  void use_temp_folder(const fs::path& folder) {
    fs::create_directories(folder);
    platform::set_env("TMPDIR", folder.string());
  }
  void TearDown() override { platform::unset_env("TMPDIR"); }

  const std::string root_ = testing::make_temp_dir("privileged-script");
};

TEST(PrivilegedScriptQuoting, TheScriptStaysOneShellWordInOneAppleScriptString) {
  EXPECT_EQ(helper::privileged_script_applescript("true\n"),
            "do shell script \"cd / && /bin/bash -c 'true\n'\" with administrator privileges");
  EXPECT_EQ(helper::privileged_script_applescript(R"(echo 'a' "b" \c)"),
            R"(do shell script "cd / && /bin/bash -c 'echo '\\''a'\\'' \"b\" \\c'" with administrator privileges)");
}

// The script runs as root of the simulated Mac from "/", with every kind of
// quoting in it, and no file of it exists anywhere while it runs: nothing
// the user could rewrite while the prompt waits.
TEST_F(PrivilegedScript, RunsAsRootAndNothingOfItLiesInAFile) {
  ASSERT_TRUE(sim_macos::lay_out_root(root_).has_value());
  platform::SimEnv env(platform::SimEnvOptions{.root = root_});
  const fs::path temp = fs::path(root_) / "tmp-folder";
  use_temp_folder(temp);
  const fs::path out = fs::path(root_) / "out";
  const std::string script = "printf '%s ' \"$TAVISCOR_SIM_UID\" > '" + out.string() + "'\npwd >> '" +
                             out.string() + "'\necho \"it's \\\"quoted\\\" \\\\ here\" >> '" + out.string() +
                             "'\nls -A \"$TMPDIR\" >> '" + out.string() + "'\n";
  const auto ran = helper::run_privileged_script(env, script);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(read_all(out), "0 /\nit's \"quoted\" \\ here\n");
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(PrivilegedScript, FailuresGiveTheirTexts) {
  const fs::path temp = fs::path(root_) / "tmp";
  use_temp_folder(temp);
  {
    // No administrator prompt on this machine at all.
    platform::SimEnv bare(platform::SimEnvOptions{.root = root_});
    const auto ran = helper::run_privileged_script(bare, "true\n");
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(ran.error().starts_with("Failed to launch installer privilege prompt: ")) << ran.error();
  }
  ASSERT_TRUE(sim_macos::lay_out_root(root_).has_value());
  platform::SimEnv env(platform::SimEnvOptions{.root = root_});
  const auto failed = helper::run_privileged_script(env, "echo 'no such job' >&2\nexit 3\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().ends_with("execution error: no such job (3)")) << failed.error();
  EXPECT_TRUE(fs::is_empty(temp));

  // What the prompt's command cannot carry is refused before any prompt.
  for (const std::string bad : {std::string("true\0false", 10), std::string("echo \xff\n")}) {
    const auto refused = helper::run_privileged_script(env, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Failed to launch installer privilege prompt: the script "))
        << refused.error();
  }
}

}  // namespace
}  // namespace taviscor
