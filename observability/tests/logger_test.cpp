/*
 * Checks the logger against real files in a fresh temporary folder: line format, day rotation,
 * pruning, console echo, and behaviour when a folder, a link or the disk gets in the way. The
 * fixture builds loggers on a manual clock, so a test crosses midnight by moving the clock, and
 * its console sinks collect into strings that are compared like the files. Expected text is exact
 * to the second, which depends on the clock's start and on UTC. The last test sets process-wide
 * environment variables and checks the paths and flags derived from them.
 */
#include "taviscor/observability/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/testing/child_process.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::observability {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::make_temp_dir;
using testing::read_file;

// 2024-03-01 23:59:58 UTC; the tests run with TZ=UTC.
constexpr platform::TimePoint kLateOnFirstOfMarch{seconds(1709337598)};

void set_mtime(const std::string& path, platform::TimePoint t) {
  // ASSERT_TRUE leaves only this helper on failure: the test is marked failed, but its remaining
  // lines still run.
  ASSERT_TRUE(testing::set_times_no_follow(path, t)) << path;
}

// The temporary stream is closed at the end of the statement, so the bytes are on the file before
// a following set_mtime. A later flush would move the modification time forward again.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// GoogleTest builds a new fixture for each test, so each starts with its own folder, empty console
// strings and the clock at 23:59:58.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : dir_(make_temp_dir("logger")), clock_(kLateOnFirstOfMarch) {}

  LoggerConfig config(bool production = true) {
    return LoggerConfig{
        .log_path = dir_ + "/app.log", .err_path = dir_ + "/app.err", .production = production};
  }

  // The sinks capture `this`, so a logger must not outlive the fixture; the tests hold theirs in
  // locals. The logger follows later changes to clock_, which is what lets a test advance time
  // after calling this.
  std::unique_ptr<Logger> make(LoggerConfig c, platform::Env* env = nullptr) {
    return std::make_unique<Logger>(std::move(c), clock_,
                                    ConsoleSinks{
                                        .out = [this](std::string_view t) { out_ += t; },
                                        .err = [this](std::string_view t) { err_ += t; },
                                    },
                                    env);
  }

  std::string dir_;
  platform::ManualClock clock_;
  std::string out_;
  std::string err_;
};

// A line goes to one file only, chosen by its level. An embedded newline is kept as it is, without
// a second prefix, and one newline is added at the end.
TEST_F(LoggerTest, WritesLinesToTheFileOfTheirLevel) {
  auto logger = make(config());
  logger->log(LogLevel::info, false, "[Startup] hello\nsecond line");
  logger->log(LogLevel::error, false, "[Runtime][x.y] failed");
  EXPECT_EQ(read_file(dir_ + "/app.log"), "[2024-03-01 23:59:58] [INFO] [Startup] hello\nsecond line\n");
  EXPECT_EQ(read_file(dir_ + "/app.err"), "[2024-03-01 23:59:58] [ERROR] [Runtime][x.y] failed\n");
  EXPECT_EQ(out_ + err_, "") << "production mode echoes nothing";
}

TEST_F(LoggerTest, RotatesBothFilesUnderTheOldDayWhenTheDayChanges) {
  auto logger = make(config());
  logger->log(LogLevel::info, false, "first");
  logger->log(LogLevel::error, false, "bad");
  write_file(dir_ + "/app.log.2024-03-01", "taken\n");  // the plain day name is already used
  clock_.advance(seconds(3));                           // 2024-03-02 00:00:01
  // This single info line rotates app.err as well as app.log. The plain name for app.log is taken,
  // so its old content goes to the name with .000001 added and the existing file is not
  // overwritten.
  logger->log(LogLevel::info, false, "second");
  EXPECT_EQ(read_file(dir_ + "/app.log.2024-03-01"), "taken\n");
  EXPECT_EQ(read_file(dir_ + "/app.log.2024-03-01.000001"), "[2024-03-01 23:59:58] [INFO] first\n");
  EXPECT_EQ(read_file(dir_ + "/app.err.2024-03-01"), "[2024-03-01 23:59:58] [ERROR] bad\n");
  EXPECT_EQ(read_file(dir_ + "/app.log"), "[2024-03-02 00:00:01] [INFO] second\n");
  EXPECT_FALSE(fs::exists(dir_ + "/app.err")) << "the new day's .err starts with its first error";
}

TEST_F(LoggerTest, FirstWriteOfARunRotatesAFileLeftOnAnEarlierDay) {
  write_file(dir_ + "/app.log", "yesterday\n");
  // The day of a leftover file comes from its modification time, so this must follow the write,
  // which would otherwise stamp it with the real current time.
  set_mtime(dir_ + "/app.log", platform::TimePoint(seconds(1709294400)));  // 2024-03-01 12:00
  clock_.set(platform::TimePoint(seconds(1709380800)));                    // 2024-03-02 12:00
  auto logger = make(config());
  logger->log(LogLevel::info, false, "today");
  EXPECT_EQ(read_file(dir_ + "/app.log.2024-03-01"), "yesterday\n");
  EXPECT_EQ(read_file(dir_ + "/app.log"), "[2024-03-02 12:00:00] [INFO] today\n");
}

// The limit is exact: at 604800 seconds (7 * 86400) a rotated file goes, at 604799 it stays. An
// info line is the only one logged, yet the old .err file goes too.
TEST_F(LoggerTest, PrunesRotatedFilesFromSevenDaysOn) {
  const platform::TimePoint now = clock_.now();
  struct Row {
    std::string name;
    std::chrono::seconds age;
    bool kept;
  } rows[] = {
      {"app.log.2024-02-23", seconds(604800), false},
      {"app.log.2024-02-24", seconds(604799), true},
      {"app.err.2024-02-01", seconds(2000000), false},
      {"app.logx", seconds(2000000), true},  // not "app.log." + something
      {"other.log.2024-01-01", seconds(2000000), true},
  };
  for (const Row& row : rows) {
    write_file(dir_ + "/" + row.name, "old\n");
    set_mtime(dir_ + "/" + row.name, now - row.age);
  }
  auto logger = make(config());
  logger->log(LogLevel::info, false, "line");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(dir_ + "/" + row.name), row.kept);
  }
}

TEST_F(LoggerTest, DevelopmentOnlyLinesAndTheConsoleEcho) {
  auto production = make(config(true));
  production->log(LogLevel::info, true, "dev only");
  EXPECT_FALSE(fs::exists(dir_ + "/app.log"));

  auto development = make(config(false));
  development->log(LogLevel::info, true, "dev only");
  development->log(LogLevel::error, false, "oops");
  EXPECT_EQ(read_file(dir_ + "/app.log"), "[2024-03-01 23:59:58] [INFO] dev only\n");
  // Both loggers share out_ and err_, so these exact matches also show that the production logger
  // echoed nothing.
  EXPECT_EQ(out_, "[2024-03-01 23:59:58] [INFO] dev only\n");
  EXPECT_EQ(err_, "[2024-03-01 23:59:58] [ERROR] oops\n");
}

TEST_F(LoggerTest, AnUnwritableFolderIsReportedOnceAndNeverFailsTheCaller) {
  // A plain file in the path makes creating the folder fail even for root, whom permission bits
  // would not stop.
  write_file(dir_ + "/blocker", "a file where a folder should be\n");
  auto logger = make(LoggerConfig{.log_path = dir_ + "/blocker/logs/app.log",
                                  .err_path = dir_ + "/blocker/logs/app.err",
                                  .production = false});
  logger->log(LogLevel::info, false, "one");
  logger->log(LogLevel::info, false, "two");
  EXPECT_TRUE(logger->write_error_reported());
  const std::string prefix = "[LOGGER] Failed to create " + dir_ + "/blocker/logs: ";
  EXPECT_EQ(err_.find(prefix), 0u) << err_;
  // The search starts at 1 to step over the report already found at position 0.
  EXPECT_EQ(err_.find("[LOGGER]", 1), std::string::npos) << "reported once";
  EXPECT_NE(out_.find("] [INFO] two\n"), std::string::npos) << "the console echo still happens";
}

TEST_F(LoggerTest, SetsTheDirectoryMode) {
  const std::string nested = dir_ + "/a/b";
  auto logger = make(LoggerConfig{.log_path = nested + "/app.log", .err_path = nested + "/app.err"});
  std::error_code ignored;
  fs::permissions(dir_, fs::perms{0700}, ignored);
  logger->log(LogLevel::info, false, "x");
  std::error_code ec;
  const fs::file_status info = fs::status(nested, ec);
  ASSERT_FALSE(ec);
  // The mask 07777 keeps the set-id and sticky bits, so a mode such as 02755 would fail here.
  EXPECT_EQ(static_cast<unsigned>(info.permissions()) & 07777, 0755u);
}

// The helper runs as root and writes into a folder the user may control.
// No link placed there may make it append to, or change the mode of,
// anything outside.
TEST_F(LoggerTest, LinksInTheLogFolderChangeNothingOutsideIt) {
  const std::string outside = make_temp_dir("outside");
  const std::string victim = outside + "/victim";
  write_file(victim, "precious\n");
  std::error_code ignored;
  // 0700 differs from the 0755 the logger gives its folder, so a mode change made through the link
  // below would show.
  fs::permissions(outside, fs::perms{0700}, ignored);
  clock_.set(std::chrono::system_clock::now());  // the links carry today's times: no rotation

  const std::string logs = dir_ + "/logs";
  fs::create_directories(logs);
  fs::create_symlink(victim, logs + "/app.log");  // symbolic link to a file
  std::error_code linked_ec;
  // A hard link is a plain file in its own right, so refusing symbolic links does not catch it;
  // its link count of 2 is what gives it away.
  fs::create_hard_link(victim, logs + "/app.err", linked_ec);  // hard link to a file
  ASSERT_FALSE(linked_ec);
  auto logger = make(LoggerConfig{.log_path = logs + "/app.log", .err_path = logs + "/app.err"});
  logger->log(LogLevel::info, false, "info");
  logger->log(LogLevel::error, false, "error");
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(err_.find("[LOGGER] Failed to open " + logs + "/app.log: "), 0u) << err_;

  // A folder replaced by another user's link to a foreign folder.
  const std::string linked = dir_ + "/linked";
  fs::create_directory_symlink(outside, linked);
  // Only the link's owner changes, to a user that is neither root nor the one running the test.
  // Without root the test ends here as skipped, after the checks above have run.
  if (!testing::set_owner_no_follow(linked, 4242, 4242))
    GTEST_SKIP() << "needs root to own a link as another user";
  auto redirected = make(LoggerConfig{.log_path = linked + "/app.log", .err_path = linked + "/app.err"});
  redirected->log(LogLevel::info, false, "info");
  std::error_code ec;
  const fs::file_status info = fs::status(outside, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(static_cast<unsigned>(info.permissions()) & 07777, 0700u) << "no chmod through the link";
  EXPECT_FALSE(fs::exists(outside + "/app.log"));
}

// The link is made by the test itself and so belongs to the current user. That ownership is what
// separates this case from the refused folder link in the test before.
TEST_F(LoggerTest, FollowsLinksOwnedByRootOrTheUser) {
  const std::string real = make_temp_dir("real");
  const std::string linked = dir_ + "/linked";
  fs::create_directory_symlink(real, linked);
  auto logger = make(LoggerConfig{.log_path = linked + "/app.log", .err_path = linked + "/app.err"});
  logger->log(LogLevel::info, false, "through a trusted link");
  EXPECT_NE(read_file(real + "/app.log").find("through a trusted link"), std::string::npos);
}

// A full disk loses the line that did not fit, says so once, and leaves
// every line written before it.
TEST_F(LoggerTest, AFullDiskIsReportedOnceAndKeepsTheOldLines) {
  // Declared before the logger, which is given its address, so that it is destroyed after it.
  platform::SimEnv env({.root = dir_});
  auto logger = make(config(), &env);
  logger->log(LogLevel::info, false, "first");
  // Fails one write only, so the third line shows that the logger carries on and does not retry
  // the lost one.
  env.fail_next(platform::Op::write, ENOSPC);
  logger->log(LogLevel::info, false, "second");
  EXPECT_EQ(read_file(dir_ + "/app.log"), "[2024-03-01 23:59:58] [INFO] first\n");
  EXPECT_EQ(err_, "[LOGGER] Failed to write " + dir_ + "/app.log: No space left on device (os error 28)\n");
  logger->log(LogLevel::info, false, "third");
  EXPECT_EQ(read_file(dir_ + "/app.log"),
            "[2024-03-01 23:59:58] [INFO] first\n[2024-03-01 23:59:58] [INFO] third\n");
}

struct ConfigRow {
  const char* mode;  // nullptr: unset
  const char* log_dir;
  std::string component;
  bool production;
  std::string log_path;
  bool ensure_dir;
};

// Each row sets or unsets both variables, so nothing leaks from the row before.
TEST(BuildConfig, ModeNameAndDirectory) {
  // The mode ignores case but is not trimmed: "dEv" selects development, "dev " production. Folder
  // and component are trimmed, and a blank component becomes taviscor_desktop. Other characters
  // turn into one underscore each, not one per byte: "grüße" gives gr__e although ü and ß take two
  // bytes each in UTF-8.
  const ConfigRow rows[] = {
      {"DEV", "/l", "taviscor_desktop", false, "/l/taviscor_desktop.log", true},
      {"dev ", "/l", "taviscor_desktop", true, "/l/taviscor_desktop.log", true},
      {"prod", " /l ", "my app/1", true, "/l/my_app_1.log", true},
      {nullptr, "/l", "   ", true, "/l/taviscor_desktop.log", true},
      {"dEv", "/l", "grüße", false, "/l/gr__e.log", true},
      {nullptr, nullptr, "taviscor_helper", true, "/var/log/taviscor_helper.log", false},
      {nullptr, "   ", "taviscor_helper", true, "/var/log/taviscor_helper.log", false},
      {nullptr, "/u/logs", " taviscor_helper ", true, "/u/logs/taviscor_helper.log", true},
  };
  for (const ConfigRow& row : rows) {
    SCOPED_TRACE(row.component + " mode=" + (row.mode ? row.mode : "unset"));
    row.mode ? platform::set_env("TAVISCOR_MODE", row.mode) : platform::unset_env("TAVISCOR_MODE");
    row.log_dir ? platform::set_env("TAVISCOR_APP_LOG_DIR", row.log_dir)
                : platform::unset_env("TAVISCOR_APP_LOG_DIR");
    const LoggerConfig config = build_config(row.component);
    EXPECT_EQ(config.production, row.production);
    EXPECT_EQ(config.log_path, row.log_path);
    // Drops the four characters of ".log": "/l/my_app_1.log" has 15, the first 11 are kept, and
    // ".err" is added.
    EXPECT_EQ(config.err_path, row.log_path.substr(0, row.log_path.size() - 4) + ".err");
    EXPECT_EQ(config.ensure_dir, row.ensure_dir);
    EXPECT_EQ(config.dir_mode, 0755u);
  }
  platform::unset_env("TAVISCOR_MODE");
  platform::unset_env("TAVISCOR_APP_LOG_DIR");
  // HOME stays set from here on; the blank-folder check further down relies on it too.
  platform::set_env("HOME", "/home/someone");
  EXPECT_EQ(build_config("taviscor_desktop").log_path,
            "/home/someone/Library/Logs/com.taviscor.desktop/taviscor_desktop.log");

  // The helper's system log folder is below a simulated root, made on use.
  platform::SimEnv sim({.root = "/sim"});
  const LoggerConfig helper = build_config("taviscor_helper", sim);
  EXPECT_EQ(helper.log_path, "/sim/var/log/taviscor_helper.log");
  EXPECT_TRUE(helper.ensure_dir);

  // A folder the caller hands in (trimmed) is used in place of the variable;
  // a blank one counts as none.
  platform::set_env("TAVISCOR_APP_LOG_DIR", "/from/variable");
  EXPECT_EQ(build_config("taviscor_desktop", platform::default_env(), std::string(" /chosen ")).log_path,
            "/chosen/taviscor_desktop.log");
  // A folder handed in is used as given, even with the simulated system: it is not placed below
  // /sim.
  EXPECT_EQ(build_config("taviscor_helper", sim, std::string("/chosen")).log_path,
            "/chosen/taviscor_helper.log");
  // A blank folder does not fall back to the variable, which is still set to /from/variable here:
  // the result is the default below HOME. Only std::nullopt, in the next check, lets the variable
  // decide.
  EXPECT_EQ(build_config("taviscor_desktop", platform::default_env(), std::string("  ")).log_path,
            "/home/someone/Library/Logs/com.taviscor.desktop/taviscor_desktop.log");
  EXPECT_EQ(build_config("taviscor_desktop", platform::default_env(), std::nullopt).log_path,
            "/from/variable/taviscor_desktop.log");
  platform::unset_env("TAVISCOR_APP_LOG_DIR");
}

}  // namespace
}  // namespace taviscor::observability
