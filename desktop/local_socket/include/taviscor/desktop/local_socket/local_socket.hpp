#pragma once

// The application's local stream sockets (audit, monitoring, policy
// control) share one set-up, one accept loop with a peer check, and one way
// of reading and writing frames. A server built on them:
//
//   local_socket::SocketSpec spec{.tag = "[AuditSocket]", .frame_limit = protocol::kAuditFrameLimit};
//   auto listener = local_socket::open_listener(executor, env, path, spec, log);
//   if (!listener) return listener.error();                       // "Server stopped: {}"
//   co_return co_await local_socket::accept_loop(*listener, env, spec, log,
//       [&](local_socket::Socket socket) { spawn(serve(std::move(socket))); });
//
// Log lines go through the `LogFn` given, so each server writes them behind
// its own tag.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/protocol/local_frame.hpp"

namespace taviscor::desktop::local_socket {

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using LogFn = std::function<void(observability::LogLevel, std::string_view)>;

// The process logger, for servers that are not given another one.
LogFn process_log();

struct SocketSpec {
  std::string tag;                // "[AuditSocket]", "[MonitoringIngest]", "[PolicyControl]"
  std::uint32_t frame_limit = 0;  // inbound limit of the socket's frames
  bool accept_root = false;       // the monitoring socket also takes user id 0
  // The user id peers must have; none: this process's real user id, read
  // when the loop starts.
  std::optional<std::uint32_t> expected_uid;
};

// Makes room for a new socket file at `path`: when the path resolves to
// something (following links), its directory entry is removed; a directory
// is refused. Nothing there, or a dangling link, is left alone.
[[nodiscard]] std::expected<void, std::string> remove_stale_socket(platform::Env& env,
                                                                   const std::filesystem::path& path);

// The user id of the process at the other end of `socket`.
[[nodiscard]] std::expected<std::uint32_t, std::string> peer_uid(platform::Env& env, Socket& socket);

// Creates the parent folder, removes a stale file, binds and listens at
// `path`, sets the file's mode to 0600 and logs "{tag} Listening on {path}".
// Fails with the text a stopped server logs.
[[nodiscard]] std::expected<Acceptor, std::string> open_listener(const asio::any_io_executor& executor,
                                                                 platform::Env& env,
                                                                 const std::filesystem::path& path,
                                                                 const SocketSpec& spec, const LogFn& log);

// Accepts connections until accepting fails (or the acceptor is closed),
// giving each peer whose user id `spec` accepts to `on_connection` at
// once; other peers are logged and closed. Gives the failure's text.
// `acceptor` and `env` must outlive the loop; `spec` is its own copy.
asio::awaitable<std::string> accept_loop(Acceptor& acceptor, platform::Env& env, SocketSpec spec, LogFn log,
                                         std::function<void(Socket)> on_connection);

// What the bytes of incomplete frames may hold across all connections of
// one socket, so that peers holding large partial frames cannot take the
// process's memory between them. Counts bytes received, not yet given back
// as a payload. Thread-safe.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t limit_bytes) : limit_(limit_bytes) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Takes `bytes` when they fit under the limit; false (nothing taken) else.
  [[nodiscard]] bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t held() const { return held_.load(); }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The first bytes of each frame a reader holds without charging the
// budget: small frames are read whatever the large ones hold.
inline constexpr std::size_t kUnbudgetedFrameBytes = 64 * 1024;

// Bounds on reading one connection's frames; the defaults bound nothing.
struct ReadLimits {
  // A frame whose first byte has arrived must be whole within this, or the
  // read fails ("frame not completed within {} ms"); zero: no limit. The
  // reader's task must then run on a strand of its own (the timer that
  // enforces it cancels the socket's read). Between frames a connection
  // may stay quiet as long as it likes.
  std::chrono::milliseconds frame_time_limit{0};
  // Shared by the socket's connections; null: no cap. A reader that would
  // go over it waits, and the frame's time limit still runs.
  std::shared_ptr<FrameBudget> budget;
};

// The reading side of one connection: frames as they arrive, the buffer
// growing with the bytes received.
class FrameReader {
 public:
  FrameReader(Socket& socket, std::uint32_t limit, ReadLimits limits = {})
      : socket_(socket), frames_(limit), limits_(std::move(limits)) {}
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next payload; nothing at the normal end of the stream; otherwise
  // the error's text ("Payload too large: {} bytes", "early eof", "frame
  // not completed within {} ms", a read error).
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_frame();

 private:
  // Gives back what the budget holds beyond the bytes now buffered.
  void settle_charge();
  [[nodiscard]] std::string timed_out_text() const;

  Socket& socket_;
  protocol::FrameDecoder frames_;
  ReadLimits limits_;
  std::size_t charged_ = 0;  // taken from the budget and not given back
  std::optional<std::chrono::steady_clock::time_point> frame_deadline_;  // of the frame begun
  std::vector<char> chunk_;
  bool ended_ = false;
};

// Writes one frame (length, then payload), completely.
asio::awaitable<std::expected<void, std::string>> write_frame(Socket& socket, std::string_view payload);

// Shuts the writing side down, then closes the socket; errors are ignored.
void close_connection(Socket& socket);

}  // namespace taviscor::desktop::local_socket
