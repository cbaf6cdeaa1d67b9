#include "taviscor/desktop/policy_control/policy_control_server.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/policy_control/snapshot_frame.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/protocol/message_value.hpp"

namespace taviscor::desktop::policy_control {

using observability::LogLevel;
using Bytes = std::shared_ptr<const std::string>;

namespace {

constexpr std::string_view kTag = "[PolicyControl]";

// Starts `task` on `executor`; an escaped exception is logged, never lost.
template <class Executor>
void spawn_on(const Executor& executor, std::string name, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      observability::log_error(fmt::format("{} task {} failed: {}", kTag, name, error.what()));
    } catch (...) {
      observability::log_error(fmt::format("{} task {} failed with an unknown exception", kTag, name));
    }
  });
}

}  // namespace

// One connection's waiting frame. The broadcast side offers frames, the
// connection's writer takes them; at most one waits at a time.
class Subscriber {
 public:
  explicit Subscriber(const asio::any_io_executor& executor) : bell_(executor, 1) {}

  // Makes `bytes` the frame waiting unless a frame whose build began later
  // was given already. False once the connection has ended.
  bool offer(std::uint64_t order, Bytes bytes) {
    common::MutexLock lock(mutex_);
    if (closed_) return false;
    if (order > newest_) {
      newest_ = order;
      waiting_ = std::move(bytes);
      (void)bell_.try_send(asio::error_code{}, true);  // full: the writer is already woken
    }
    return true;
  }

  // The next frame to write; null once the connection has ended.
  asio::awaitable<Bytes> next() {
    while (true) {
      {
        common::MutexLock lock(mutex_);
        if (closed_) co_return nullptr;
        if (waiting_) co_return std::exchange(waiting_, nullptr);
      }
      auto ringing = bell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      (void)co_await std::move(ringing);
    }
  }

  void close() {
    {
      common::MutexLock lock(mutex_);
      closed_ = true;
      waiting_.reset();
    }
    bell_.close();
  }

 private:
  common::Mutex mutex_;
  bool closed_ TAVISCOR_GUARDED_BY(mutex_) = false;
  std::uint64_t newest_ TAVISCOR_GUARDED_BY(mutex_) = 0;  // build order of the newest frame taken
  Bytes waiting_ TAVISCOR_GUARDED_BY(mutex_);
  // Capacity one: a ring while one is pending is dropped. (Asio 1.22 cannot
  // buffer a signature without a value, hence the unused flag.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> bell_;
};

struct PolicyControl::Shared {
  explicit Shared(PolicyControlOptions o)
      : options(std::move(o)),
        frame_budget(std::make_shared<local_socket::FrameBudget>(options.frame_budget_bytes)) {}

  PolicyControlOptions options;
  // What the connections' incomplete frames hold between them.
  std::shared_ptr<local_socket::FrameBudget> frame_budget;
  std::atomic<std::uint64_t> build_order{0};
  std::atomic<bool> stopping{false};

  mutable common::Mutex store_mutex;
  std::optional<store::TaviscorStore> store TAVISCOR_GUARDED_BY(store_mutex);

  mutable common::Mutex subscribers_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers
      TAVISCOR_GUARDED_BY(subscribers_mutex);  // subscription order

  common::Mutex acceptor_mutex;
  std::shared_ptr<local_socket::Acceptor> acceptor TAVISCOR_GUARDED_BY(acceptor_mutex);

  local_socket::SocketSpec spec() const {
    return {.tag = std::string(kTag),
            .frame_limit = protocol::kPolicyControlFrameLimit,
            .accept_root = false,
            .expected_uid = options.expected_uid};
  }

  std::optional<store::TaviscorStore> current_store() const {
    common::MutexLock lock(store_mutex);
    return store;
  }

  // Taken before the store is read, so a higher number never carries an
  // older policy than a lower one.
  std::uint64_t next_build_order() { return build_order.fetch_add(1) + 1; }

  std::shared_ptr<Subscriber> subscribe(const asio::any_io_executor& executor) {
    auto subscriber = std::make_shared<Subscriber>(executor);
    common::MutexLock lock(subscribers_mutex);
    subscribers.push_back(subscriber);
    options.log(LogLevel::info, fmt::format("{} Client subscribed subscribers={}", kTag, subscribers.size()));
    return subscriber;
  }
};

namespace {

using SharedPtr = std::shared_ptr<PolicyControl::Shared>;

asio::awaitable<void> write_frames(std::shared_ptr<Subscriber> subscriber,
                                   std::shared_ptr<local_socket::Socket> socket) {
  while (true) {
    auto waiting = subscriber->next();
    Bytes frame = co_await std::move(waiting);
    if (!frame) break;
    auto writing = local_socket::write_frame(*socket, *frame);
    if (auto written = co_await std::move(writing); !written) break;  // not logged: the peer is gone
  }
  subscriber->close();
  std::error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

// Serves one accepted connection on its own strand: subscribe, queue the
// first frame, start the writer, then read and drop whatever the peer sends.
asio::awaitable<void> serve_subscriber(SharedPtr shared, std::shared_ptr<local_socket::Socket> socket) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& log = shared->options.log;
  auto subscriber = shared->subscribe(executor);

  const std::uint64_t order = shared->next_build_order();
  auto store = shared->current_store();
  auto building =
      shared->options.runtime->run_blocking([store] { return build_policy_engine_snapshot_frame(store); });
  auto first = co_await std::move(building);
  if (!first) {
    log(LogLevel::error, fmt::format("{} Client error: {}", kTag, first.error()));
    subscriber->close();
    local_socket::close_connection(*socket);
    co_return;
  }
  if (*first) (void)subscriber->offer(order, std::make_shared<const std::string>(std::move(**first)));

  spawn_on(executor, "policy control writer", write_frames(subscriber, socket));

  // The frame deadline's timer cancels the socket's operations, the
  // writer's too: it runs on this strand, and a frame not completed in time
  // ends the whole connection anyway.
  local_socket::FrameReader reader(
      *socket, protocol::kPolicyControlFrameLimit,
      local_socket::ReadLimits{.frame_time_limit = shared->options.frame_time_limit,
                               .budget = shared->frame_budget});
  while (true) {
    auto reading = reader.read_frame();
    auto frame = co_await std::move(reading);
    if (!frame) {
      // A peer whose frames cannot be read (too large, cut off, reset) is
      // let go at once: its writer would otherwise hold the connection and
      // its descriptor until the next policy change.
      log(LogLevel::error, fmt::format("{} Client error: {}", kTag, frame.error()));
      subscriber->close();
      local_socket::close_connection(*socket);
      co_return;
    }
    if (!*frame) {
      subscriber->close();
      co_return;
    }
    (void)protocol::decode_message_value(**frame);  // what a sidecar sends is not used
  }
}

namespace {

asio::awaitable<void> accept_subscribers(SharedPtr shared, std::shared_ptr<local_socket::Acceptor> acceptor) {
  std::function<void(local_socket::Socket)> on_connection = [shared](local_socket::Socket socket) {
    // Each connection on a strand of its own, its reader and writer on the
    // same one: they share the socket, and the frame deadline's timer
    // cancels its operations.
    auto strand = asio::make_strand(shared->options.runtime->executor());
    spawn_on(strand, "policy control connection",
             serve_subscriber(shared, std::make_shared<local_socket::Socket>(std::move(socket))));
  };
  const local_socket::SocketSpec spec = shared->spec();  // the loop keeps a reference: it lives in this frame
  auto accepting =
      local_socket::accept_loop(*acceptor, *shared->options.env, spec, shared->options.log, on_connection);
  const std::string stopped = co_await std::move(accepting);
  if (!shared->stopping.load()) {
    shared->options.log(LogLevel::error, fmt::format("{} Server stopped: {}", kTag, stopped));
  }
}

}  // namespace

PolicyControl::PolicyControl(PolicyControlOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

PolicyControl::~PolicyControl() { stop(); }

void PolicyControl::set_store(store::TaviscorStore store) {
  common::MutexLock lock(shared_->store_mutex);
  shared_->store = std::move(store);
}

std::expected<void, std::string> PolicyControl::start(const std::filesystem::path& socket_path) {
  const auto& options = shared_->options;
  auto listener = local_socket::open_listener(options.runtime->executor(), *options.env, socket_path,
                                              shared_->spec(), options.log);
  if (!listener) {
    options.log(LogLevel::error, fmt::format("{} Server stopped: {}", kTag, listener.error()));
    return std::unexpected(listener.error());
  }
  auto acceptor = std::make_shared<local_socket::Acceptor>(std::move(*listener));
  {
    common::MutexLock lock(shared_->acceptor_mutex);
    shared_->acceptor = acceptor;
  }
  options.runtime->spawn("policy control server", accept_subscribers(shared_, acceptor));
  return {};
}

std::expected<void, std::string> PolicyControl::broadcast_policy_engine_snapshot() {
  auto store = shared_->current_store();
  if (!store) return {};
  const std::uint64_t order = shared_->next_build_order();
  auto frame = build_policy_engine_snapshot_frame(store);
  if (!frame) return std::unexpected(std::move(frame).error());
  if (!*frame) return {};
  const auto bytes = std::make_shared<const std::string>(std::move(**frame));

  std::size_t before = 0;
  std::size_t after = 0;
  {
    common::MutexLock lock(shared_->subscribers_mutex);
    before = shared_->subscribers.size();
    std::erase_if(shared_->subscribers, [&](const std::shared_ptr<Subscriber>& subscriber) {
      return !subscriber->offer(order, bytes);
    });
    after = shared_->subscribers.size();
  }
  shared_->options.log(
      LogLevel::info,
      fmt::format("{} Broadcast policy_engine_snapshot bytes={} subscribers_before={} delivered={} "
                  "subscribers_after={}",
                  kTag, bytes->size(), before, after, after));
  return {};
}

void PolicyControl::stop() {
  if (shared_->stopping.exchange(true)) return;
  std::shared_ptr<local_socket::Acceptor> acceptor;
  {
    common::MutexLock lock(shared_->acceptor_mutex);
    acceptor = std::move(shared_->acceptor);
  }
  // The acceptor belongs to the executor: it is closed there, which ends the
  // accept loop's pending accept.
  if (acceptor) {
    asio::post(shared_->options.runtime->executor(), [acceptor] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    common::MutexLock lock(shared_->subscribers_mutex);
    subscribers.swap(shared_->subscribers);
  }
  for (const auto& subscriber : subscribers) subscriber->close();
}

std::size_t PolicyControl::subscriber_count() const {
  common::MutexLock lock(shared_->subscribers_mutex);
  return shared_->subscribers.size();
}

const local_socket::FrameBudget& PolicyControl::frame_budget() const { return *shared_->frame_budget; }

}  // namespace taviscor::desktop::policy_control
