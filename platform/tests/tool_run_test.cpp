// Running system tools and reading a socket peer's credentials, on the real
// system: both across a real child process.

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/random.hpp"

namespace taviscor::platform {
namespace {

namespace fs = std::filesystem;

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
