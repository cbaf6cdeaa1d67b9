#include "taviscor/platform/env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/random.hpp"
#include "taviscor/platform/replace_file.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace taviscor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fresh_dir(const std::string& tag) {
  const fs::path dir = fs::temp_directory_path() / ("taviscor-env-" + tag + "-" + random_hex(6));
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t mode_of(const fs::path& path) {
  return static_cast<std::uint32_t>(fs::symlink_status(path).permissions()) & 07777;
}

// The same contract runs on the real system and on the simulated twin.
class EnvContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("contract");
    if (GetParam()) {
      sim_ = std::make_unique<SimEnv>(SimEnvOptions{.root = dir_ / "root"});
      env_ = sim_.get();
    } else {
      env_ = &default_env();
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<SimEnv> sim_;
  Env* env_ = nullptr;
};

TEST_P(EnvContract, FilesRoundTripPrivatelyAndAtomically) {
  const fs::path file = dir_ / "a" / "b" / "state.json";
  ASSERT_TRUE(env_->make_private_dir(file.parent_path()));
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  ASSERT_TRUE(env_->write_file_atomic(file, "first"));
  ASSERT_TRUE(env_->write_file_atomic(file, "second"));
  EXPECT_EQ(env_->read_file(file).value(), "second");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(env_->list_dir(file.parent_path()).value(), std::vector<std::string>{"state.json"});

  auto created = env_->create_private_file(dir_ / "db");
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_FALSE(env_->create_private_file(dir_ / "db").value());
  EXPECT_EQ(mode_of(dir_ / "db"), 0600u);

  ASSERT_TRUE(env_->remove(file));
  auto missing = env_->read_file(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().op, Op::read);
  EXPECT_NE(missing.error().message().find(file.string()), std::string::npos);
}

// Files in pieces: a new file refuses any name that is taken (a planted
// link above all), reads follow links to the end of the file, and links
// are read and followed only when asked.
TEST_P(EnvContract, FilesInPiecesAndLinks) {
  const fs::path file = dir_ / "artifact.bin";
  std::string bytes;
  for (int i = 0; i < 50000; ++i) bytes += static_cast<char>('a' + i % 26);
  auto created = env_->create_new_file(file, 0640);
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->append(std::string_view(bytes).substr(0, 7)));
  ASSERT_TRUE((*created)->append(std::string_view(bytes).substr(7)));
  ASSERT_TRUE((*created)->close());
  EXPECT_EQ(slurp(file), bytes);
  EXPECT_EQ(mode_of(file) & ~0640u, 0u);  // at most 0640: the umask may narrow it

  fs::create_symlink(file, dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* taken : {"artifact.bin", "link", "dangling"}) {
    SCOPED_TRACE(taken);
    auto again = env_->create_new_file(dir_ / taken);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(again.error().op, Op::open);
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  auto reader = env_->open_readable(dir_ / "link");
  ASSERT_TRUE(reader);
  std::string read;
  char chunk[4096];
  for (;;) {
    auto n = (*reader)->read_some(chunk);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    read.append(chunk, *n);
  }
  EXPECT_EQ(read, bytes);
  for (const fs::path& unreadable : {dir_, dir_ / "dangling"}) {
    auto refused = env_->open_readable(unreadable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().op, Op::open);
  }

  EXPECT_EQ(env_->read_link(dir_ / "dangling").value(), (dir_ / "nowhere").string());
  EXPECT_FALSE(env_->read_link(file));
  EXPECT_EQ(env_->stat(dir_ / "link").value().type, FileType::symlink);
  EXPECT_EQ(env_->stat_target(dir_ / "link").value().type, FileType::regular);
  EXPECT_EQ(env_->stat_target(dir_ / "link").value().size, bytes.size());
  EXPECT_TRUE(env_->stat_target(dir_ / "dangling").error().not_found());
}

TEST_P(EnvContract, ModesAreNeverChangedThroughALink) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "x";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, dir_ / "link");
  auto changed = env_->set_mode(dir_ / "link", 0644);
  ASSERT_FALSE(changed);
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(env_->set_mode(target, 0640));
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_FALSE(env_->make_private_dir(dir_ / "link"));
}

TEST_P(EnvContract, DirectoriesThroughDescriptorsRefuseLinkedFiles) {
  auto dir = env_->open_directory((dir_ / "logs").string(), true);
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_TRUE((*dir)->append("app.log", "one\n"));
  ASSERT_TRUE((*dir)->append("app.log", "two\n"));
  EXPECT_EQ(slurp(dir_ / "logs" / "app.log"), "one\ntwo\n");
  fs::create_symlink(dir_ / "logs" / "app.log", dir_ / "logs" / "linked.log");
  EXPECT_FALSE((*dir)->append("linked.log", "three\n"));
  ASSERT_TRUE((*dir)->rename("app.log", "app.log.old"));
  auto info = (*dir)->stat("app.log.old");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::regular);
  EXPECT_EQ(info->size, 8u);
  auto names = (*dir)->list();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"app.log.old", "linked.log"}));
  ASSERT_TRUE((*dir)->remove("linked.log"));
}

// What a privileged process writes into another user's folder: never
// through a link or a hard link, the mode and owner set on the file itself.
TEST_P(EnvContract, DescriptorWritesAndReadsRefuseLinksAndHardLinks) {
  auto dir = env_->open_directory((dir_ / "home").string(), true);
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_TRUE((*dir)->write_file("profile", "first\n", {.create_mode = 0600}));
  ASSERT_TRUE((*dir)->write_file("profile", "second\n", {.exact_mode = 0640}));  // truncated and rewritten
  EXPECT_EQ(slurp(dir_ / "home" / "profile"), "second\n");
  EXPECT_EQ(mode_of(dir_ / "home" / "profile"), 0640u);
  auto read = (*dir)->read("profile", 64);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "second\n");
  auto too_long = (*dir)->read("profile", 3);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, EFBIG);
  EXPECT_FALSE((*dir)->write_file("profile", "x", {.exclusive = true}));  // exists

  std::ofstream(dir_ / "secret") << "root only\n";
  fs::create_symlink(dir_ / "secret", dir_ / "home" / "linked");
  fs::create_hard_link(dir_ / "secret", dir_ / "home" / "hard");
  for (const char* name : {"linked", "hard"}) {
    EXPECT_FALSE((*dir)->write_file(name, "overwritten", {})) << name;
    EXPECT_FALSE((*dir)->read(name, 1024)) << name;
  }
  EXPECT_EQ(slurp(dir_ / "secret"), "root only\n");

  // Reading as another user: a file only its owner may read stays unread,
  // and a final link is not followed.
  if (::geteuid() == 0) {
    fs::permissions(dir_ / "secret", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto refused = env_->read_file_as_user(dir_ / "secret", {.uid = 65534, .gid = 65534}, 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EACCES);
    fs::permissions(dir_ / "home" / "profile", fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(dir_ / "home", fs::perms::owner_all | fs::perms::others_exec);
    auto allowed = env_->read_file_as_user(dir_ / "home" / "profile", {.uid = 65534, .gid = 65534}, 1024);
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(*allowed, "second\n");
    auto linked = env_->read_file_as_user(dir_ / "home" / "linked", {.uid = 0, .gid = 0}, 1024);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, ELOOP);
    auto capped = env_->read_file_as_user(dir_ / "home" / "profile", {.uid = 0, .gid = 0}, 3);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().code, EFBIG);
  }
}

TEST_P(EnvContract, RandomBytesToolsAndSockets) {
  auto a = env_->random_hex(16);
  auto b = env_->random_hex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);

  EXPECT_FALSE(env_->run_tool("sh", {"-c", "true"}));  // only absolute paths

  const fs::path socket = dir_ / "s.sock";
  auto listener = env_->listen_unix(socket);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(mode_of(socket), 0600u);
  std::thread client([&] {
    auto stream = env_->connect_unix(socket);
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->write_all("ping"));
  });
  auto accepted = (*listener)->accept();
  ASSERT_TRUE(accepted);
  auto peer = (*accepted)->peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, env_->stat(dir_).value().owner);  // this process made both
  std::string got;
  char buffer[16];
  while (got.size() < 4) {
    auto n = (*accepted)->read_some(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  client.join();
  EXPECT_EQ(got, "ping");
}

INSTANTIATE_TEST_SUITE_P(RealAndSimulated, EnvContract, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Simulated" : "Real"; });

class SimEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("sim"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A full disk, a failed flush or a failed rename leave the old file whole
// and no temporary behind.
TEST_F(SimEnvTest, FailedAtomicWritesLeaveTheOldFile) {
  SimEnv env({.root = dir_});
  const fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(env.write_file_atomic(file, "old"));
  for (const Op op : {Op::write, Op::sync, Op::rename, Op::open, Op::random}) {
    SCOPED_TRACE(std::string(op_text(op)));
    env.fail_next(op, op == Op::write ? ENOSPC : EIO);
    auto written = env.write_file_atomic(file, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().op, op);
    EXPECT_EQ(slurp(file), "old");
    EXPECT_EQ(env.list_dir(dir_).value(), std::vector<std::string>{"settings.json"});
  }
  ASSERT_TRUE(env.write_file_atomic(file, "new"));
  EXPECT_EQ(slurp(file), "new");
}

// The layer does its work through the environment below it; a power cut
// then loses what was written since the last flush (an appended line),
// keeps what was flushed (an atomic write), and changes nothing while the
// power is off.
TEST_F(SimEnvTest, LayersOverAnotherEnvironmentAndCrashesLosingWhatWasNotFlushed) {
  SimEnv below({.root = dir_});
  SimEnv env({.root = dir_, .base = &below, .track_unsynced = true});
  const fs::path file = dir_ / "settings.json";
  below.fail_next(Op::write, ENOSPC);
  auto refused = env.write_file_atomic(file, "v0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ENOSPC);

  ASSERT_TRUE(env.write_file_atomic(file, "v1"));
  auto logs = env.open_directory((dir_ / "logs").string(), true);
  ASSERT_TRUE(logs);
  ASSERT_TRUE((*logs)->append("a.log", "flushed by nobody\n"));
  ASSERT_TRUE(env.write_file_atomic(dir_ / "kept.json", "k"));

  env.crash();
  auto down = env.write_file_atomic(file, "v2");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, EIO);
  EXPECT_FALSE((*logs)->append("a.log", "more\n"));
  EXPECT_EQ(env.read_file(file).value(), "v1");
  env.restart();

  EXPECT_EQ(slurp(file), "v1");
  EXPECT_EQ(slurp(dir_ / "kept.json"), "k");
  EXPECT_EQ(slurp(dir_ / "logs/a.log"), "");
  ASSERT_TRUE(env.write_file_atomic(file, "v3"));
  EXPECT_EQ(slurp(file), "v3");
}

TEST_F(SimEnvTest, FaultsMatchTheirObjectAndLastAsAsked) {
  SimEnv env({.root = dir_});
  env.fail_always(Op::read, EACCES, "secret");
  std::ofstream(dir_ / "secret") << "s";
  std::ofstream(dir_ / "plain") << "p";
  EXPECT_EQ(env.read_file(dir_ / "plain").value(), "p");
  for (int i = 0; i < 2; ++i) {
    auto read = env.read_file(dir_ / "secret");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, EACCES);
  }
  EXPECT_EQ(env.count(Op::read), 3u);
  env.clear_faults();
  EXPECT_EQ(env.read_file(dir_ / "secret").value(), "s");

  env.fail_next(Op::random, EIO);
  EXPECT_FALSE(env.random_hex(32));
  EXPECT_TRUE(env.random_hex(32));

  env.fail_next(Op::write, ENOSPC);
  auto logs = env.open_directory((dir_ / "logs").string(), true);
  ASSERT_TRUE(logs);
  auto appended = (*logs)->append("a.log", "line\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, ENOSPC);
}

// A save of what the file already holds writes nothing (the simulated Mac
// counts no write); anything else about the file (its bytes, its length, its
// mode, a link in its place) makes it a real atomic write.
TEST_F(SimEnvTest, ReplacingAFileWithWhatItHoldsWritesNothing) {
  SimEnv env({.root = dir_});
  const fs::path file = dir_ / "state.json";
  const auto replace = [&](std::string_view text, std::uint32_t mode = 0644) {
    const std::size_t before = env.count(Op::write);
    auto wrote = replace_file_when_changed(env, file, text, mode);
    EXPECT_TRUE(wrote.has_value());
    EXPECT_EQ(env.count(Op::write) - before, wrote.value_or(false) ? 1u : 0u);
    return wrote.value_or(false);
  };
  EXPECT_TRUE(replace("{\"a\":1}"));
  EXPECT_FALSE(replace("{\"a\":1}"));
  EXPECT_TRUE(replace("{\"a\":2}"));
  EXPECT_TRUE(replace("{\"a\":22}"));
  EXPECT_TRUE(replace("{\"a\":22}", 0600));
  EXPECT_FALSE(replace("{\"a\":22}", 0600));
  fs::rename(file, dir_ / "target.json");
  fs::create_symlink(dir_ / "target.json", file);
  EXPECT_TRUE(replace("{\"a\":22}", 0600));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(slurp(file), "{\"a\":22}");
}

// An ordered replace is the same whole-file swap without the flushes: the
// new bytes with the exact mode and no temporary left beside them; a step
// that fails leaves the old file as it was, and no temporary either.
TEST_F(SimEnvTest, AnOrderedReplaceSwapsTheWholeFileWithoutFlushing) {
  SimEnv env({.root = dir_});
  const fs::path file = dir_ / "journal.json";
  const auto files_here = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    return names;
  };
  ASSERT_TRUE(replace_file_when_changed(env, file, "{\"step\":1}", 0644).value_or(false));
  const std::size_t syncs = env.count(Op::sync);
  EXPECT_TRUE(replace_file_when_changed(env, file, "{\"step\":2}", 0644, Flush::ordered).value_or(false));
  EXPECT_FALSE(replace_file_when_changed(env, file, "{\"step\":2}", 0644, Flush::ordered).value_or(true));
  EXPECT_EQ(env.count(Op::sync), syncs);
  EXPECT_EQ(slurp(file), "{\"step\":2}");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(files_here(), std::vector<std::string>{"journal.json"});

  for (const Op op : {Op::open, Op::write, Op::set_mode, Op::rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    env.fail_next(op, EIO);
    EXPECT_FALSE(replace_file_when_changed(env, file, "{\"step\":3}", 0644, Flush::ordered).has_value());
    env.clear_faults();
    EXPECT_EQ(slurp(file), "{\"step\":2}");
    EXPECT_EQ(files_here(), std::vector<std::string>{"journal.json"});
  }
}

// A program on the simulated Mac killed at a named step: TAVISCOR_SIM_KILL_AT
// ends it just before the N-th such operation on a matching path (other
// paths do not count), which therefore never happens; the variable is taken
// out of the environment; a malformed value kills nothing.
// A suite of its own: its death tests fork the test program, and the thread
// sanitizer's run (scripts/test-tsan), which picks suites by name, leaves
// it out.
class SimEnvKillPoint : public SimEnvTest {};

TEST_F(SimEnvKillPoint, EndsTheProgramJustBeforeItsNamedStep) {
  const fs::path file = dir_ / "state/release_state.json";
  fs::create_directories(file.parent_path());
  set_env("TAVISCOR_SIM_ROOT", dir_.string());
  const auto run = [&] {
    auto env = process_env_from_environment();
    if (get_env("TAVISCOR_SIM_KILL_AT")) std::_Exit(3);
    (void)env->write_file_atomic(dir_ / "other.json", "o");
    (void)env->write_file_atomic(file, "first");
    (void)env->write_file_atomic(dir_ / "other.json", "o2");
    (void)env->write_file_atomic(file, "second");
    std::_Exit(0);
  };
  set_env("TAVISCOR_SIM_KILL_AT", "rename:2:release_state.json");
  EXPECT_EXIT(run(), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(slurp(file), "first");
  EXPECT_EQ(slurp(dir_ / "other.json"), "o2");

  for (const char* malformed : {"rename:0:x", "rename:two:x", "sync:1:x", "rename:1", ""}) {
    SCOPED_TRACE(malformed);
    set_env("TAVISCOR_SIM_KILL_AT", malformed);
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "TAVISCOR_SIM_KILL_AT ignored");
    EXPECT_EQ(slurp(file), "second");
  }
  unset_env("TAVISCOR_SIM_KILL_AT");
  unset_env("TAVISCOR_SIM_ROOT");
}

TEST_F(SimEnvTest, SystemPathsAndToolsResolveBelowTheRoot) {
  SimEnv env({.root = dir_});
  EXPECT_EQ(env.system_path("/var/log/taviscor_helper.log"), dir_ / "var/log/taviscor_helper.log");
  EXPECT_EQ(default_env().system_path("/var/log/x"), fs::path("/var/log/x"));
  // A path already below the root is kept.
  EXPECT_EQ(env.system_path(dir_ / "var/log/x"), dir_ / "var/log/x");

  const fs::path tool = env.system_path("/usr/bin/security");
  fs::create_directories(tool.parent_path());
  std::ofstream(tool) << "#!/bin/sh\necho \"simulated $1\"\necho oops >&2\nexit 3\n";
  fs::permissions(tool, fs::perms::owner_all);
  auto ran = env.run_tool("/usr/bin/security", {"find"});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out, "simulated find\n");
  EXPECT_EQ(ran->err, "oops\n");
  auto missing = env.run_tool("/usr/bin/absent", {});
  EXPECT_TRUE(!missing || missing->exit_code != 0);
}

TEST_F(SimEnvTest, ManualClocksMoveOnlyWhenTold) {
  const TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000));
  SimEnv env({.root = dir_, .manual_clock = true, .start = start});
  const MonotonicTime before = env.monotonic_now();
  EXPECT_EQ(env.wall_now(), start);
  env.sleep_for(8s);  // returns at once
  env.advance(2s);
  EXPECT_EQ(env.wall_now(), start + 10s);
  EXPECT_EQ(env.monotonic_now() - before, 10s);
}

}  // namespace
}  // namespace taviscor::platform
