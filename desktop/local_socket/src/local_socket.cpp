/*
 * Sets up a listening Unix socket, admits peers by user id and moves length-prefixed frames over
 * the accepted connections. open_listener clears the path, binds and restricts the file's mode;
 * accept_loop then checks each peer and hands its socket to a callback. The connection's owner
 * calls FrameReader::read_frame repeatedly, which feeds received bytes to a decoder, and answers
 * with write_frame. Readers may share a FrameBudget, which they charge before a read and pay back
 * as their buffers shrink. Failed socket calls come back as text for the log.
 */
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "taviscor/desktop/local_socket/local_socket.hpp"
#include "taviscor/platform/descriptors.hpp"
#include "taviscor/platform/user.hpp"

namespace taviscor::desktop::local_socket {
namespace fs = std::filesystem;
namespace {

// Equal to kUnbudgetedFrameBytes, so a reader with an empty buffer can read one chunk without
// charging the budget. A larger chunk would make even an idle connection charge it.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// How often a reader waiting for the socket's budget looks again.
constexpr std::chrono::milliseconds kBudgetRetry{10};
// Completions yield a tuple with the error code first instead of throwing, hence the `auto [ec,
// ...]` at the awaits.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

LogFn process_log() {
  return [](observability::LogLevel level, std::string_view line) {
    observability::log_message(level, false, line);
  };
}

std::expected<void, std::string> remove_stale_socket(platform::Env& env, const fs::path& path) {
  // Reports on the entry itself, so a link shows up as a symlink here and its target is looked at
  // separately.
  auto entry = env.stat(path);
  if (!entry) return {};  // nothing to report on: nothing to do
  if (entry->type == platform::FileType::symlink) {
    // Only a link whose target exists is reported on; a dangling one stays
    // (and the bind after it fails). A live link goes, not its target.
    if (!env.stat_target(path)) return {};
  } else if (entry->type == platform::FileType::directory) {
    return std::unexpected(fmt::format("remove {}: {}", path.string(), platform::errno_text(EISDIR)));
  }
  // Bind fails on a name that already exists, so whatever is left here goes, a regular file as
  // well as an old socket.
  if (auto removed = env.remove(path); !removed) return std::unexpected(removed.error().message());
  return {};
}

std::expected<std::uint32_t, std::string> peer_uid(platform::Env& env, Socket& socket) {
  auto credentials = env.peer_credentials(socket.native_handle());
  if (!credentials) return std::unexpected(credentials.error().message());
  return credentials->uid;
}

std::expected<Acceptor, std::string> open_listener(const asio::any_io_executor& executor, platform::Env& env,
                                                   const fs::path& path, const SocketSpec& spec,
                                                   const LogFn& log) {
  if (path.has_parent_path()) {
    if (auto made = env.make_dirs(path.parent_path()); !made) return std::unexpected(made.error().message());
  }
  if (auto removed = remove_stale_socket(env, path); !removed) return std::unexpected(removed.error());
  // The address holds at most 107 bytes and its terminator.
  if (path.string().size() >= 108) {
    return std::unexpected(fmt::format("bind {}: {}", path.string(), platform::errno_text(ENAMETOOLONG)));
  }
  Acceptor acceptor(executor);
  std::error_code ec;
  // The endpoint's constructor throws on a path that does not fit the address, so the length check
  // has to come first.
  const asio::local::stream_protocol::endpoint endpoint(path.string());
  // From here ec carries the first failure: each later step runs only while it is clear, so the
  // text reports the step that really failed. The acceptor closes itself on every early return.
  acceptor.open(endpoint.protocol(), ec);
  // Asio opens sockets without close-on-exec; no child (the sidecar) may
  // inherit a listener of ours.
  if (!ec) {
    if (auto marked = platform::set_close_on_exec(acceptor.native_handle()); !marked) {
      return std::unexpected(fmt::format("bind {}: {}", path.string(), marked.error()));
    }
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("bind {}: {}", path.string(), error_text(ec)));
  // The file exists only once bind has made it, so its mode cannot be set earlier.
  if (auto moded = env.set_mode(path, 0600); !moded) {
    return std::unexpected("Failed to set socket permissions: " + moded.error().message());
  }
  log(observability::LogLevel::info, fmt::format("{} Listening on {}", spec.tag, path.string()));
  return acceptor;
}

asio::awaitable<std::string> accept_loop(Acceptor& acceptor, platform::Env& env, SocketSpec spec, LogFn log,
                                         std::function<void(Socket)> on_connection) {
  const std::uint32_t own_uid = spec.expected_uid.value_or(platform::real_user_id());
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return error_text(ec);
    (void)platform::set_close_on_exec(socket.native_handle());
    // The peer is identified before on_connection sees the socket, and a failure here costs only
    // this connection, not the loop.
    auto uid = peer_uid(env, socket);
    if (!uid) {
      log(observability::LogLevel::error,
          fmt::format("{} Could not read peer credentials, rejecting: {}", spec.tag, uid.error()));
      close_connection(socket);
      continue;
    }
    // With own_uid 1000, a peer with uid 0 gets in only when accept_root is set, and uid 1001
    // never does.
    if (*uid == own_uid || (spec.accept_root && *uid == 0)) {
      // Runs inside the loop: the next accept waits until the callback returns, so it should start
      // the connection's work and not do it here.
      on_connection(std::move(socket));
      continue;
    }
    log(observability::LogLevel::error,
        fmt::format("{} Rejected connection from uid={} (expected {}{})", spec.tag, *uid, own_uid,
                    spec.accept_root ? " or root" : ""));
    close_connection(socket);
  }
}

bool FrameBudget::try_take(std::size_t bytes) {
  // When another thread changes the count first, the exchange reloads held and the limit is
  // checked again against the new value.
  std::size_t held = held_.load();
  do {
    // Testing bytes against the limit first keeps the subtraction from wrapping. With a limit of
    // 100 and 70 held, 30 more fit (70 > 70 is false) and 31 do not (70 > 69).
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

// Callers must give back no more than they took, since the unsigned count would wrap.
void FrameBudget::give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

// A connection may end in the middle of a frame; without this its charge would stay taken and keep
// other readers waiting.
FrameReader::~FrameReader() {
  if (limits_.budget && charged_ > 0) limits_.budget->give_back(charged_);
}

// Only ever lowers the charge; read_frame alone raises it. With 100 KiB buffered, 36 KiB are
// needed, so a charge of 64 KiB gives back 28 KiB.
void FrameReader::settle_charge() {
  if (!limits_.budget) return;
  const std::size_t buffered = frames_.buffered();
  const std::size_t needed = buffered > kUnbudgetedFrameBytes ? buffered - kUnbudgetedFrameBytes : 0;
  if (charged_ > needed) {
    limits_.budget->give_back(charged_ - needed);
    charged_ = needed;
  }
}

std::string FrameReader::timed_out_text() const {
  return fmt::format("frame not completed within {} ms", limits_.frame_time_limit.count());
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> FrameReader::read_frame() {
  using Clock = std::chrono::steady_clock;
  const bool timed = limits_.frame_time_limit.count() > 0;
  while (true) {
    // The decoder is asked before the socket, so frames that arrived together are handed out one
    // per call without another read.
    auto next = frames_.next();
    if (!next) {
      settle_charge();
      co_return std::unexpected(next.error().message);
    }
    if (*next) {
      settle_charge();
      // Bytes of the next frame may be here already: its clock starts now.
      if (timed) {
        frame_deadline_ =
            frames_.buffered() > 0 ? std::optional(Clock::now() + limits_.frame_time_limit) : std::nullopt;
      }
      co_return std::move(*next);
    }
    // Reached only when no whole frame is left in the buffer. finish() tells a normal end from a
    // frame cut short, and ended_ stays set so that later calls do not read again.
    if (ended_) {
      if (auto finished = frames_.finish(); !finished) co_return std::unexpected(finished.error().message);
      co_return std::optional<std::string>{};
    }
    const auto executor = co_await asio::this_coro::executor;
    if (limits_.budget) {
      // Room for one more chunk beyond what the frame may hold unbudgeted;
      // while the socket's budget is spent, wait for others to give back.
      const std::size_t after = frames_.buffered() + kReadChunkBytes;
      // With 10 KiB buffered, one more chunk makes 74 KiB, so 10 KiB must be charged. With nothing
      // buffered the need is zero, so a reader that waits here has begun a frame and, if frames
      // are timed, has a deadline.
      const std::size_t needed = after > kUnbudgetedFrameBytes ? after - kUnbudgetedFrameBytes : 0;
      const std::size_t wanted = needed > charged_ ? needed - charged_ : 0;
      while (wanted > 0 && !limits_.budget->try_take(wanted)) {
        if (frame_deadline_ && Clock::now() >= *frame_deadline_) co_return std::unexpected(timed_out_text());
        asio::steady_timer pause(executor, kBudgetRetry);
        auto pausing = pause.async_wait(kNoThrow);
        (void)co_await std::move(pausing);
      }
      // Recorded before the read suspends, so the destructor gives it back if the reader goes away
      // meanwhile.
      charged_ += wanted;
    }
    if (chunk_.empty()) chunk_.resize(kReadChunkBytes);
    // The frame's deadline cancels the read; the flag tells that apart from
    // a cancel of another cause, and a late timer from a later read's.
    std::optional<asio::steady_timer> deadline;
    auto fired = std::make_shared<bool>(false);
    auto armed = std::make_shared<bool>(true);
    if (frame_deadline_) {
      deadline.emplace(executor, *frame_deadline_);
      deadline->async_wait([&socket = socket_, fired, armed](const std::error_code& ec) {
        if (ec || !*armed) return;
        *fired = true;
        std::error_code ignored;
        socket.cancel(ignored);
      });
    }
    auto reading = socket_.async_read_some(asio::buffer(chunk_), kNoThrow);
    auto [ec, received] = co_await std::move(reading);
    *armed = false;
    // Destroying the timer cancels its wait, but a handler already queued still runs without an
    // error. That is why armed is cleared first: the handler would otherwise cancel the next read.
    deadline.reset();
    // Checked before ec, because the cancelled read reports only that it was aborted.
    if (*fired) co_return std::unexpected(timed_out_text());
    if (ec == asio::error::eof || (!ec && received == 0)) {
      ended_ = true;
      settle_charge();
      continue;
    }
    if (ec) co_return std::unexpected(error_text(ec));
    frames_.feed(std::string_view(chunk_.data(), received));
    // Set by a frame's first bytes and not moved by later ones, so a slow trickle does not extend
    // the time.
    if (timed && !frame_deadline_) frame_deadline_ = Clock::now() + limits_.frame_time_limit;
    // A read may bring less than the room charged for it. With 10 KiB buffered and charged, 1 KiB
    // more makes 11 KiB, under the free 64 KiB, so the whole charge goes back.
    settle_charge();
  }
}

// Header and payload go out in one composed write. The header lives in the coroutine, but payload
// is only a view that the caller must keep alive until this completes. Two writes at once on one
// socket could mix their bytes.
asio::awaitable<std::expected<void, std::string>> write_frame(Socket& socket, std::string_view payload) {
  const std::string header = protocol::frame_header(payload.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                                  asio::buffer(payload.data(), payload.size())};
  auto [ec, written] = co_await asio::async_write(socket, buffers, kNoThrow);
  (void)written;
  if (ec) co_return std::unexpected(error_text(ec));
  co_return std::expected<void, std::string>{};
}

void close_connection(Socket& socket) {
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace taviscor::desktop::local_socket
