/*
 * Checks where an application's folders land, first from the HOME and XDG variables and then from
 * an explicit root. The first test changes the process environment, so a guard saves the variables
 * beforehand and puts them back at the end of the scope. The second needs no guard because it
 * passes its folders in.
 */
#include "taviscor/platform/webview/paths.hpp"

#include <gtest/gtest.h>

#include "taviscor/platform/process_env.hpp"

namespace taviscor::platform::webview {
namespace {

// Restores the variables a test changes.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    // Saved in the order of `names_`, so that the same index pairs a name with its old value.
    for (const auto& n : names_) saved_.push_back(get_env(n));
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // A variable that was unset must be unset again, as an empty value is not the same thing.
      if (saved_[i])
        set_env(names_[i], *saved_[i]);
      else
        unset_env(names_[i]);
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(PathResolver, FollowsXdgAndHome) {
  EnvGuard guard({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"});
  set_env("HOME", "/home/ana");
  // Without the variable, the data folder falls back to .local/share under HOME.
  unset_env("XDG_DATA_HOME");
  set_env("XDG_CONFIG_HOME", "/etc/xdg-ana");
  // A relative path is not accepted, so the cache folder below comes from HOME as well.
  set_env("XDG_CACHE_HOME", "relative/ignored");
  const PathResolver paths("com.taviscor.desktop", {});
  EXPECT_EQ(paths.app_data_dir().value(), "/home/ana/.local/share/com.taviscor.desktop");
  EXPECT_EQ(paths.app_local_data_dir().value(), "/home/ana/.local/share/com.taviscor.desktop");
  EXPECT_EQ(paths.app_config_dir().value(), "/etc/xdg-ana/com.taviscor.desktop");
  EXPECT_EQ(paths.app_cache_dir().value(), "/home/ana/.cache/com.taviscor.desktop");
  EXPECT_EQ(paths.app_log_dir().value(), "/home/ana/.local/share/com.taviscor.desktop/logs");
  EXPECT_EQ(paths.home_dir().value(), "/home/ana");
  EXPECT_TRUE(paths.resource_dir().has_value());
}

TEST(PathResolver, RootOverridePutsEverythingUnderOneFolder) {
  const PathResolver paths("id", {.root = "/t", .resource_dir = "/res"});
  EXPECT_EQ(paths.app_data_dir().value(), "/t/data/id");
  EXPECT_EQ(paths.app_config_dir().value(), "/t/config/id");
  EXPECT_EQ(paths.home_dir().value(), "/t/home");
  EXPECT_EQ(paths.resource_dir().value(), "/res");
}

}  // namespace
}  // namespace taviscor::platform::webview
