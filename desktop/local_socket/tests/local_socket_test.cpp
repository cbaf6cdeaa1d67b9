/*
 * Exercises the local socket code over real Unix sockets in temporary folders, with an echo server
 * on its own thread and blocking clients on the test's thread. EchoServer opens the listener, runs
 * accept_loop on its io_context and starts a serve() coroutine for each admitted connection.
 * serve() echoes frames until the stream ends, then puts the reason in a promise. Tests read
 * replies with read_reply, the reason with wait_end and the log through Lines. When open_error is
 * set no thread was started and nothing answers.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "taviscor/desktop/local_socket/local_socket.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/testing/recorded_lines.hpp"
#include "taviscor/testing/system.hpp"
#include "taviscor/testing/temp_dir.hpp"

namespace taviscor::desktop::local_socket {
namespace {
namespace fs = std::filesystem;
using observability::LogLevel;
using taviscor::testing::TempDir;

// The lines a server logged.
struct Lines {
  taviscor::testing::RecordedLines recorded;
  // The returned function keeps a pointer to this object, so the Lines must stay in place as long
  // as a server may log.
  LogFn fn() {
    return [this](LogLevel level, std::string_view line) {
      recorded.add(std::string(level == LogLevel::error ? "ERROR " : "INFO ") + std::string(line));
    };
  }
  std::vector<std::string> copy() const { return recorded.all(); }
};

// An echo server on the shared set-up: every frame comes back as it came.
class EchoServer {
 public:
  EchoServer(fs::path path, SocketSpec spec) : path_(std::move(path)), spec_(std::move(spec)) {
    auto listener = open_listener(io_.get_executor(), env_, path_, spec_, lines.fn());
    if (!listener) {
      open_error = listener.error();
      return;
    }
    acceptor_.emplace(std::move(*listener));
    // Written before the thread starts, so a plain bool will do; accepted_close_on_exec is set on
    // the server's thread and has to be atomic.
    listener_close_on_exec = taviscor::testing::is_close_on_exec(acceptor_->native_handle());
    asio::co_spawn(io_, run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    asio::post(io_, [this] {
      if (acceptor_) acceptor_->close();
    });
    work_.reset();
    // Makes run() return even with connections still open. The join must follow before any member
    // is destroyed, because the coroutines use them; after a failed set-up there is no thread to
    // join.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Declared before io_ and so destroyed after it, which keeps the log target alive for coroutines
  // that io_ still holds.
  Lines lines;
  std::string open_error;
  bool listener_close_on_exec = false;
  std::atomic<bool> accepted_close_on_exec{false};
  // A promise takes one value, so at most one connection per server may get as far as serve().
  // Rejected peers never do.
  std::promise<std::string> client_end;

 private:
  asio::awaitable<void> run() {
    auto stopped = co_await accept_loop(*acceptor_, env_, spec_, lines.fn(), [this](Socket socket) {
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    });
    (void)stopped;
  }
  asio::awaitable<void> serve(Socket socket) {
    accepted_close_on_exec = taviscor::testing::is_close_on_exec(socket.native_handle());
    // The reader refers to the socket, and both live in this coroutine until the end. No
    // ReadLimits are given, so neither the frame time limit nor the budget is in play in these
    // tests.
    FrameReader reader(socket, spec_.frame_limit);
    std::string end = "end";
    while (true) {
      auto frame = co_await reader.read_frame();
      if (!frame) {
        end = frame.error();
        break;
      }
      // An empty optional is the end of the stream; an empty string is a real frame and is echoed
      // like any other.
      if (!*frame) break;
      if (auto written = co_await write_frame(socket, **frame); !written) {
        end = written.error();
        break;
      }
    }
    // Closed before the promise is set, so once wait_end returns the connection is already gone.
    close_connection(socket);
    client_end.set_value(end);
  }

  platform::Env& env_ = platform::default_env();
  fs::path path_;
  SocketSpec spec_;
  asio::io_context io_;
  // Keeps run() from returning when nothing is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<Acceptor> acceptor_;
  std::thread thread_;
};

// Reads whole frames from a blocking client stream; nothing at its end.
std::optional<std::string> read_reply(platform::UnixStream& stream) {
  // One read can bring more than one frame, so each stream's decoder is kept between calls with
  // the bytes left over. It is dropped at the end of the stream, so that a later stream at the
  // same address starts afresh.
  static thread_local std::map<platform::UnixStream*, protocol::FrameDecoder> decoders;
  auto& frames = decoders.try_emplace(&stream, protocol::kAuditFrameLimit).first->second;
  std::vector<char> chunk(4096);
  while (true) {
    auto next = frames.next();
    if (next && *next) return **next;
    auto got = stream.read_some(chunk);
    // A read error and a normal end give the same empty result.
    if (!got || *got == 0) {
      decoders.erase(&stream);
      return std::nullopt;
    }
    frames.feed(std::string_view(chunk.data(), *got));
  }
}

// The wait is bounded so a stuck server fails the comparison with "timeout" instead of hanging the
// run. The future can be taken only once per server.
std::string wait_end(EchoServer& server) {
  auto end = server.client_end.get_future();
  if (end.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "timeout";
  return end.get();
}

// The small limit lets 64 bytes be the largest payload that passes and 65 the smallest refused.
SocketSpec audit_spec() { return {.tag = "[AuditSocket]", .frame_limit = 64}; }

TEST(LocalSocket, StaleFileIsReplacedAndTheSocketIsPrivateOnceListening) {
  TempDir dir;
  const fs::path path = dir.path() / "nested" / "audit_ingest.sock";
  fs::create_directories(path.parent_path());
  {
    // A regular file, not a socket: any such leftover has to make way.
    std::ofstream(path) << "left behind";
  }
  EchoServer server(path, audit_spec());
  ASSERT_EQ(server.open_error, "");
  EXPECT_EQ(fs::status(path).type(), fs::file_type::socket);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(server.lines.copy(),
            std::vector<std::string>{"INFO [AuditSocket] Listening on " + path.string()});

  auto client = platform::default_env().connect_unix(path);
  ASSERT_TRUE(client.has_value());
  // Two frames in one write must be taken apart again, and the empty one must come back as "" and
  // not as the end.
  ASSERT_TRUE((*client)->write_all(protocol::encode_frame("one") + protocol::encode_frame("")));
  EXPECT_EQ(read_reply(**client), "one");
  EXPECT_EQ(read_reply(**client), "");
  (*client)->close();
  // The client closed between frames, which counts as a normal end.
  EXPECT_EQ(wait_end(server), "end");
}

// No child process may inherit a listener or a connection of ours.
TEST(LocalSocket, ListenerAndAcceptedConnectionsAreCloseOnExec) {
  TempDir dir;
  EchoServer server(dir.path() / "e.sock", audit_spec());
  ASSERT_EQ(server.open_error, "");
  EXPECT_TRUE(server.listener_close_on_exec);
  auto client = platform::default_env().connect_unix(dir.path() / "e.sock");
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->write_all(protocol::encode_frame("one")));
  // serve() sets the flag before it reads, so having the echo proves that the flag is already
  // there to check.
  EXPECT_EQ(read_reply(**client), "one");
  EXPECT_TRUE(server.accepted_close_on_exec.load());
}

TEST(LocalSocket, DirectoryOrDanglingLinkAtThePathStopsTheSetUp) {
  TempDir dir;
  const fs::path directory = dir.path() / "a.sock";
  fs::create_directories(directory);
  EchoServer on_directory(directory, audit_spec());
  EXPECT_NE(on_directory.open_error.find("Is a directory"), std::string::npos) << on_directory.open_error;
  EXPECT_TRUE(fs::is_directory(directory));

  const fs::path link = dir.path() / "b.sock";
  fs::create_symlink(dir.path() / "missing", link);
  EchoServer on_link(link, audit_spec());
  // remove_stale_socket leaves a dangling link alone, so the set-up gets as far as bind, which
  // fails on the existing name.
  EXPECT_TRUE(on_link.open_error.starts_with("bind ")) << on_link.open_error;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

TEST(LocalSocket, PeerOfAnotherUserIsRejectedAndTheServerGoesOn) {
  TempDir dir;
  const fs::path path = dir.path() / "p.sock";
  const std::uint32_t own = platform::real_user_id();
  SocketSpec spec = audit_spec();
  // Expecting the next user id makes this process's own connection look foreign, without a second
  // user.
  spec.expected_uid = own + 1;
  {
    EchoServer server(path, spec);
    auto client = platform::default_env().connect_unix(path);
    ASSERT_TRUE(client.has_value());
    (void)(*client)->write_all(protocol::encode_frame("x"));
    EXPECT_EQ(read_reply(**client), std::nullopt);  // closed unanswered
    auto second = platform::default_env().connect_unix(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(read_reply(**second), std::nullopt);
    const auto lines = server.lines.copy();
    // One line for listening and one for each rejected client. A rejection is logged before the
    // socket is closed, so both are there once the clients have seen the end.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "ERROR [AuditSocket] Rejected connection from uid=" + std::to_string(own) +
                            " (expected " + std::to_string(own + 1) + ")");
  }
  // The monitoring socket's rule names root in its line, and takes root.
  spec = {.tag = "[MonitoringIngest]", .frame_limit = 64, .accept_root = true, .expected_uid = own + 1};
  // Closing a Unix socket does not remove its file, so this server also has to replace the one
  // left at the same path.
  EchoServer monitoring(path, spec);
  auto client = platform::default_env().connect_unix(path);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->write_all(protocol::encode_frame("hi")));
  // As root the peer's uid is 0, which differs from the expected 1 but is let in by accept_root;
  // any other user is rejected.
  if (own == 0) {
    EXPECT_EQ(read_reply(**client), "hi");
  } else {
    EXPECT_EQ(read_reply(**client), std::nullopt);
    EXPECT_EQ(monitoring.lines.copy().at(1),
              "ERROR [MonitoringIngest] Rejected connection from uid=" + std::to_string(own) + " (expected " +
                  std::to_string(own + 1) + " or root)");
  }
}

TEST(LocalSocket, ConnectionEndsAsItsStreamSays) {
  // Two of the four length bytes still count as a normal end, while 3 of 10 announced payload
  // bytes are an "early eof". The explicit length 2 is needed because the string would otherwise
  // stop at its first zero byte.
  struct Case {
    std::string name;
    std::string bytes;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"two of four length bytes", std::string("\0\0", 2), "end"},
      {"inside a payload", protocol::frame_header(10) + "abc", "early eof"},
      {"above the limit", protocol::frame_header(65) + std::string(65, 'x'), "Payload too large: 65 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EchoServer server(dir.path() / "c.sock", audit_spec());
    auto client = platform::default_env().connect_unix(dir.path() / "c.sock");
    ASSERT_TRUE(client.has_value());
    // A whole frame of exactly 64 bytes goes first, showing that the limit itself is allowed and
    // that the connection worked before the odd bytes.
    ASSERT_TRUE((*client)->write_all(protocol::encode_frame(std::string(64, 'y')) + c.bytes));
    EXPECT_EQ(read_reply(**client)->size(), 64u) << c.name;
    // The server must refuse the large frame by itself, so the client stays open there. In the
    // other cases it would keep waiting for more bytes until the client closes.
    if (c.end != "Payload too large: 65 bytes") (*client)->close();
    EXPECT_EQ(wait_end(server), c.end) << c.name;
  }
}

}  // namespace
}  // namespace taviscor::desktop::local_socket
