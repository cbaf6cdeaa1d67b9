// Running system tools and reading a socket peer's credentials, on the real
// system: both across a real child process.

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/random.hpp"

namespace taviscor::platform {
namespace {

namespace fs = std::filesystem;

std::string random_hex_or_empty() {
  auto hex = default_env().random_hex(8);
  return hex ? *hex : std::string();
}

TEST(ToolRun, FeedsInputAndKeepsOutputsByteForByte) {
  Env& env = default_env();
  // Carriage returns, a missing final line end and the input all survive.
  auto ran = env.run_tool("/bin/sh", {"-c", "printf 'a\\r\\nb'; cat >&2; printf \"$EXTRA\" >&2; exit 4"},
                          {.input = "line one\nline two", .extra_env = {"EXTRA= and more"}});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 4);
  EXPECT_EQ(ran->out, "a\r\nb");
  EXPECT_EQ(ran->err, "line one\nline two and more");
  EXPECT_EQ(ran->signal, 0);

  // A tool that never reads a large input still ends.
  auto ignored = env.run_tool("/bin/true", {}, {.input = std::string(1 << 20, 'x')});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit_code, 0);

  auto killed = env.run_tool("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, 9);
  EXPECT_EQ(killed->exit_code, 128 + 9);

  auto missing = env.run_tool("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

// A limited tool is killed with what it started, whether it still writes
// or has closed its outputs; a quick one is not affected.
TEST(ToolRun, ATimeLimitEndsTheToolAndWhatItStarted) {
  Env& env = default_env();
  const fs::path marker = fs::temp_directory_path() / ("tool-limit-" + random_hex_or_empty());
  auto hung =
      env.run_tool("/bin/sh", {"-c", "echo waiting; (sleep 3; touch '" + marker.string() + "') & wait"},
                   {.time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(hung) << hung.error().message();
  EXPECT_TRUE(hung->timed_out);
  EXPECT_EQ(hung->signal, 9);
  EXPECT_EQ(hung->out, "waiting\n");

  auto closed = env.run_tool("/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"},
                             {.time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->timed_out);

  auto quick =
      env.run_tool("/bin/sh", {"-c", "echo done"}, {.time_limit = std::chrono::milliseconds(10'000)});
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->exit_code, 0);
  EXPECT_EQ(quick->out, "done\n");

  // The background job of the first tool died with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessChecks, ExistenceExecutableAndTcpProbe) {
  Env& env = default_env();
  EXPECT_TRUE(env.process_exists(::getpid()));
  EXPECT_TRUE(env.process_exists(1));  // another user's process exists too
  EXPECT_FALSE(env.process_exists(0));
  EXPECT_FALSE(env.process_exists(-5));
  const auto self = env.process_path(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(fs::path(*self).filename(), "taviscor_platform_tests");
  EXPECT_FALSE(env.process_path(0));

  EXPECT_EQ(signal_name(9), "SIGKILL");
  EXPECT_EQ(signal_name(6), "SIGABRT");
  EXPECT_EQ(signal_name(0), "unknown signal");

  // Port 9 on this machine is closed: refused at once, never a success.
  EXPECT_FALSE(env.probe_tcp("127.0.0.1", 9, std::chrono::milliseconds(350)));
  EXPECT_FALSE(env.probe_tcp("not an address", 80, std::chrono::milliseconds(350)));
}

TEST(PeerCredentials, OfAConnectionFromAChildProcess) {
  Env& env = default_env();
  const fs::path dir = fs::temp_directory_path() / ("taviscor-peer-" + random_hex(6));
  ASSERT_TRUE(env.make_private_dir(dir));
  const fs::path socket = dir / "peer.sock";
  auto listener = env.listen_unix(socket);
  ASSERT_TRUE(listener) << listener.error().message();

  // The child connects, says so, and holds the connection until we close it.
  const std::string program =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "s.connect(sys.argv[1])\n"
      "s.sendall(b'hello')\n"
      "s.recv(1)\n";
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  auto child = env.spawn(
      ChildCommand{
          .program = TAVISCOR_PYTHON, .args = {"-c", program, socket.string()}, .env = env_snapshot()},
      [&](const ChildEvent& event) {
        if (event.kind != ChildEvent::Kind::terminated) return;
        std::lock_guard lock(mutex);
        ended = true;
        ended_cv.notify_all();
      });
  ASSERT_TRUE(child) << child.error().message();
  auto stream = (*listener)->accept();
  ASSERT_TRUE(stream) << stream.error().message();
  auto peer = (*stream)->peer();
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->pid, child->pid());
  EXPECT_NE(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->gid, ::getegid());
  char greeting[5];
  std::size_t got = 0;
  while (got < sizeof greeting) {
    auto n = (*stream)->read_some(std::span(greeting + got, sizeof greeting - got));
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  (*stream)->close();
  EXPECT_EQ(child->wait(), 0);
  std::unique_lock lock(mutex);
  ended_cv.wait(lock, [&] { return ended; });
  listener->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace taviscor::platform
