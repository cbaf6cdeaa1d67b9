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

TEST(PrivilegedScriptQuoting, ThePathStaysOneShellWordInOneAppleScriptString) {
  EXPECT_EQ(
      helper::privileged_script_applescript("/tmp/plain.sh", "ab12", "/root-tmp"),
      R"(do shell script "cd / && umask 077 && s=$(mktemp '/root-tmp/taviscor_helper_install.XXXXXX') && )"
      R"(cp '/tmp/plain.sh' \"$s\" && { [ \"$(shasum -a 256 \"$s\" | cut -d ' ' -f 1)\" = ab12 ] || )"
      R"({ echo 'installer script changed before it ran' >&2; false; }; } && /bin/bash \"$s\"; r=$?; )"
      R"(rm -f \"$s\"; exit $r" with administrator privileges)");
  const std::string quoted = helper::privileged_script_applescript(R"(/tmp/a'b"c\d.sh)", "ab12", "/t'mp");
  EXPECT_NE(quoted.find(R"( cp '/tmp/a'\\''b\"c\\d.sh' )"), std::string::npos) << quoted;
  EXPECT_NE(quoted.find(R"(mktemp '/t'\\''mp/taviscor_helper_install.XXXXXX')"), std::string::npos) << quoted;
}

// The script runs as root of the simulated Mac from "/", its file is gone
// afterwards, also from a folder whose name needs every kind of quoting.
TEST_F(PrivilegedScript, RunsAsRootAndLeavesNothingBehind) {
  ASSERT_TRUE(sim_macos::lay_out_root(root_).has_value());
  platform::SimEnv env(platform::SimEnvOptions{.root = root_});
  for (const std::string name : {"plain", R"(it's "quoted" \ here)"}) {
    const fs::path temp = fs::path(root_) / "tmp-folders" / name;
    use_temp_folder(temp);
    const fs::path out = fs::path(root_) / ("out-" + std::to_string(name.size()));
    const std::string script =
        "printf '%s ' \"$TAVISCOR_SIM_UID\" > '" + out.string() + "'\npwd >> '" + out.string() + "'\n";
    const auto ran = helper::run_privileged_script(env, script);
    ASSERT_TRUE(ran.has_value()) << name << ": " << ran.error();
    EXPECT_EQ(read_all(out), "0 /\n") << name;
    EXPECT_TRUE(fs::is_empty(temp)) << name;
  }
}

TEST_F(PrivilegedScript, FailuresGiveTheirTextsAndRemoveTheFile) {
  const fs::path temp = fs::path(root_) / "tmp";
  use_temp_folder(temp);
  {
    // No administrator prompt on this machine at all.
    platform::SimEnv bare(platform::SimEnvOptions{.root = root_});
    const auto ran = helper::run_privileged_script(bare, "true\n");
    ASSERT_FALSE(ran.has_value());
    EXPECT_TRUE(ran.error().starts_with("Failed to launch installer privilege prompt: ")) << ran.error();
    EXPECT_TRUE(fs::is_empty(temp));
  }
  ASSERT_TRUE(sim_macos::lay_out_root(root_).has_value());
  platform::SimEnv env(platform::SimEnvOptions{.root = root_});
  const auto failed = helper::run_privileged_script(env, "echo 'no such job' >&2\nexit 3\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().ends_with("execution error: no such job (3)")) << failed.error();
  EXPECT_TRUE(fs::is_empty(temp));

  // No temporary folder to write the script to: nothing runs.
  fs::remove_all(temp);
  const auto gone = helper::run_privileged_script(env, "true\n");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().starts_with("Failed to create temp installer script: ")) << gone.error();
}

// Root runs only the script this process wrote: a script file whose bytes
// are not the ones the prompt's command names is refused, not run.
TEST_F(PrivilegedScript, AChangedScriptIsNotRun) {
  ASSERT_TRUE(sim_macos::lay_out_root(root_).has_value());
  platform::SimEnv env(platform::SimEnvOptions{.root = root_});
  const fs::path script = fs::path(root_) / "changed.sh";
  const fs::path marker = fs::path(root_) / "ran";
  std::ofstream(script) << "touch '" << marker.string() << "'\n";
  const auto ran =
      env.run_tool("/usr/bin/osascript",
                   {"-e", helper::privileged_script_applescript(script.string(), std::string(64, '0'),
                                                                env.system_path("/tmp").string())});
  ASSERT_TRUE(ran.has_value());
  EXPECT_NE(ran->exit_code, 0);
  EXPECT_NE(ran->err.find("installer script changed before it ran"), std::string::npos) << ran->err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(fs::path(root_) / "tmp"));
}

}  // namespace
}  // namespace taviscor
