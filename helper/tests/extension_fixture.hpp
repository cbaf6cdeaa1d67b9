#pragma once

// A simulated Mac with the stand-in extension host app installed, and a
// recorder for the helper's log lines: what the extension proxy tests share.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "taviscor/extension_host_standin/install.hpp"
#include "taviscor/helper/log_sink.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/protocol/helper.hpp"
#include "taviscor/sim_macos/sim_root.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::protocol {
inline void PrintTo(const HelperResponse& response, std::ostream* out) {
  *out << (response.ok() ? "Success(" : "Error(") << response.text << ")";
}
}  // namespace taviscor::protocol

namespace taviscor::helper::testing_support {

namespace fs = std::filesystem;

// Log lines as the helper writes them, safe for several threads.
class LogRecorder {
 public:
  LogSink sink() {
    return [this](observability::LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, std::string(line));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [level, line] : lines_) out.push_back(line);
    return out;
  }
  std::size_t count_with(std::string_view part) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  bool has(std::string_view exact, observability::LogLevel level) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& entry) { return entry.first == level && entry.second == exact; });
  }
  std::string dump() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<observability::LogLevel, std::string>> lines_;
};

// A short folder in /tmp: socket paths below it stay far under 103 bytes.
inline fs::path make_short_temp_dir(const char* tag) {
  try {
    return fs::canonical(::taviscor::testing::make_unique_dir(std::string("/tmp/") + tag + "-XXXXXX"));
  } catch (const std::exception&) {
    return {};
  }
}

class SimulatedMac : public ::testing::Test {
 protected:
  void SetUp() override {
    // The crash behaviour aborts: no core files from the stand-ins.
    ::taviscor::testing::disable_core_dumps();
    // The helper runs as root of the simulated Mac.
    platform::set_env("TAVISCOR_SIM_UID", "0");
    root_ = make_short_temp_dir("tv-ext");
    ASSERT_FALSE(root_.empty());
    auto laid = sim_macos::lay_out_root(root_);
    ASSERT_TRUE(laid) << laid.error();
    env_ = std::make_unique<platform::SimEnv>(platform::SimEnvOptions{.root = root_});
  }
  void TearDown() override {
    env_.reset();
    platform::unset_env("TAVISCOR_SIM_UID");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A desktop bundle is signed as its maker signs it.
  std::string install(const extension_host_standin::InstallOptions& options = {}) {
    auto exe = extension_host_standin::install_extension_host_standin(root_, options);
    EXPECT_TRUE(exe) << exe.error();
    if (options.in_desktop_bundle) sign(options.applications_dir + "/Taviscor Desktop.app");
    return exe ? *exe : std::string();
  }
  void sign(const std::string& bundle, const std::string& identity = std::string(kMakersIdentity)) {
    auto signed_ = env_->run_tool("/usr/bin/codesign", {"-s", identity, "-f", bundle});
    EXPECT_TRUE(signed_ && signed_->exit_code == 0) << (signed_ ? signed_->err : signed_.error().message());
  }
  static constexpr std::string_view kMakersIdentity = "Developer ID Application: Taviscor (TAVTEAM001)";
  void behave(const nlohmann::json& behaviour) {
    auto set = extension_host_standin::set_standin_behaviour(root_, behaviour);
    ASSERT_TRUE(set) << set.error();
  }
  std::vector<nlohmann::json> runs() const { return extension_host_standin::read_standin_runs(root_); }

  // The built helper at its installed path: what "launchctl asuser" runs to
  // give up root before the app (the simulated launchctl runs only programs
  // below the root, so a hard link or a copy).
  std::string install_helper() {
    const fs::path installed = root_ / "Library/PrivilegedHelperTools/com.taviscor.helper";
    std::error_code ec;
    fs::create_directories(installed.parent_path(), ec);
    fs::remove(installed, ec);
    const fs::path built = std::string(TAVISCOR_BINARY_DIR) + "/bin/taviscor-helper";
    fs::create_hard_link(built, installed, ec);
    if (ec) fs::copy_file(built, installed, ec);
    EXPECT_FALSE(ec) << ec.message();
    return installed.string();
  }

  fs::path root_;
  std::unique_ptr<platform::SimEnv> env_;
  LogRecorder log_;
};

}  // namespace taviscor::helper::testing_support
