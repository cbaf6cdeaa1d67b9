#include <mutex>
#include <utility>

#include <asio/post.hpp>

#include <fmt/format.h>

#include "shared.hpp"
#include "taviscor/common/json_members.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/monitoring/health.hpp"
#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/protocol/message_value.hpp"
#include "taviscor/store/repos/registry.hpp"

namespace taviscor::desktop::monitoring {
namespace {

using json = nlohmann::json;
using observability::LogLevel;

constexpr std::string_view kTooLarge = "Payload too large: ";

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string text_or(const json& object, std::string_view name, std::string_view fallback) {
  return common::text_member(object, name).value_or(std::string(fallback));
}

bool is_extension_event(const json& object) {
  return common::text_member(object, "type") == "extension_proxy_event" ||
         common::text_member(object, "component") == "network_extension";
}

std::int64_t wall_ms(platform::Env& env) {
  const auto ms = platform::unix_millis(env.wall_now());
  return ms < 0 ? 0 : ms;
}

// The extension event's own line, then the tracker.
void route_extension_event(const std::shared_ptr<ServerShared>& shared, const json& object,
                           std::uint32_t peer_uid) {
  shared->log_info(fmt::format("[ExtensionProxy][{}][{}][flow={}] {}",
                               common::printable(text_or(object, "level", "info")),
                               common::printable(text_or(object, "code", "extension.unknown")),
                               common::printable(text_or(object, "flow_id", "-")),
                               common::printable(text_or(object, "message", "extension event"))));
  const auto code = common::text_member(object, "code");
  if (!code) {
    shared->log_error(fmt::format("{}[ExtensionHealth] Ignoring extension event without code", kTag));
    return;
  }
  handle_extension_proxy_health_event(shared, *code, text_or(object, "message_id", "-"),
                                      text_or(object, "current_signal", "-"), peer_uid);
}

asio::awaitable<void> serve_connection(std::shared_ptr<ServerShared> shared, MonitoringQueue::Sender sender,
                                       local_socket::Socket socket) {
  auto uid = local_socket::peer_uid(*shared->services->env, socket);
  if (uid) {
    // Each task is made first and awaited by name: g++ 12 destroys
    // class-type temporaries of a co_await expression twice.
    auto serving = handle_client(shared, std::move(sender), socket, *uid);
    auto served = co_await std::move(serving);
    if (!served) shared->log_error(fmt::format("{} Client error: {}", kTag, served.error()));
  } else {
    shared->log_error(fmt::format("{} Could not read peer credentials, rejecting: {}", kTag, uid.error()));
  }
  local_socket::close_connection(socket);
}

local_socket::SocketSpec monitoring_spec(const MonitoringServices& services) {
  return {.tag = std::string(kTag),
          .frame_limit = protocol::kMonitoringFrameLimit,
          .accept_root = true,
          .expected_uid = services.expected_uid};
}

}  // namespace

std::expected<json, std::string> decode_monitoring_payload(std::string_view payload) {
  if (auto packed = protocol::decode_message_value(payload); packed && packed->is_object()) {
    return std::move(*packed);
  }
  common::StrictJsonOptions options;
  options.max_depth = protocol::kMessageMaxDepth;
  options.duplicate_keys = common::DuplicateKeys::keep_last;
  auto parsed = common::parse_strict_json(payload, options);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("monitoring payload must be a JSON object"));
  return std::move(*parsed);
}

// ---- Discoveries ----

asio::awaitable<std::expected<void, std::string>> record_discovery(
    std::shared_ptr<const MonitoringServices> services, json discovery) {
  if (!services->store) co_return std::unexpected(std::string("store state unavailable"));
  const std::string key = text_or(discovery, "key", "");
  auto writing =
      services->runtime->run_blocking([services, &discovery, &key]() -> std::expected<void, std::string> {
        const store::RegistryRepo registries(*services->store);
        const std::int64_t now = wall_ms(*services->env);
        auto item = registries.upsert({.kind = text_or(discovery, "kind", ""),
                                       .key = key,
                                       .display_name = common::text_member(discovery, "display_name"),
                                       .description = common::text_member(discovery, "description"),
                                       .updated_at = now});
        if (!item) return std::unexpected(std::string(item.error().message()));
        const auto parent_key = common::text_member(discovery, "parent_key");
        if (!parent_key) return {};
        auto parent = registries.get_by_key(*parent_key);
        if (!parent) return std::unexpected(std::string(parent.error().message()));
        std::optional<std::string> parent_id;
        if (*parent) {
          parent_id = (*parent)->id;
        } else if (const auto parent_kind = common::text_member(discovery, "parent_kind")) {
          auto created = registries.upsert(
              {.kind = *parent_kind, .key = *parent_key, .display_name = *parent_key, .updated_at = now});
          if (!created) return std::unexpected(std::string(created.error().message()));
          parent_id = created->id;
        }
        if (!parent_id) return {};
        if (auto linked = registries.add_relation(*parent_id, item->id); !linked) {
          return std::unexpected(std::string(linked.error().message()));
        }
        return {};
      });
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  if (services->emit) (void)services->emit("policies_updated", nlohmann::ordered_json{{"key", key}});
  co_return std::expected<void, std::string>{};
}

// ---- One connection ----

asio::awaitable<std::expected<void, std::string>> handle_client(std::shared_ptr<ServerShared> shared,
                                                                MonitoringQueue::Sender sender,
                                                                local_socket::Socket& socket,
                                                                std::uint32_t peer_uid) {
  // Nothing is ever answered: the peer reads the end of the stream at once.
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  const MonitoringServices& services = *shared->services;
  local_socket::FrameReader reader(socket, protocol::kMonitoringFrameLimit,
                                   local_socket::ReadLimits{.frame_time_limit = services.frame_time_limit,
                                                            .budget = shared->frame_budget});
  while (true) {
    auto reading = reader.read_frame();
    auto frame = co_await std::move(reading);
    if (!frame) {
      if (frame.error().starts_with(kTooLarge)) {
        shared->log_error(fmt::format("{} {}, closing", kTag, frame.error()));
        co_return std::expected<void, std::string>{};
      }
      co_return std::unexpected(frame.error());
    }
    if (!*frame) co_return std::expected<void, std::string>{};
    auto decoded = decode_monitoring_payload(**frame);
    frame->reset();
    if (!decoded) {
      shared->log_error(fmt::format("{} Invalid monitoring frame: {}", kTag, decoded.error()));
      continue;
    }
    json& object = *decoded;

    if (is_extension_event(object)) route_extension_event(shared, object, peer_uid);

    if (common::text_member(object, "type") == "registry_discovery") {
      auto recording = record_discovery(shared->services, std::move(object));
      auto recorded = co_await std::move(recording);
      if (!recorded) co_return std::unexpected(recorded.error());
      continue;
    }

    auto message_id = common::text_member(object, "message_id");
    if (!message_id) co_return std::unexpected(std::string("monitoring payload missing message_id"));
    auto offering =
        sender.offer(MonitoringEnvelope{std::move(*message_id), std::move(object)}, services.queue_wait);
    const bool taken = co_await std::move(offering);
    if (taken) {
      shared->drops.accepted(services.log);
    } else {
      shared->drops.dropped(services.log);
    }
  }
}

// ---- Drops ----

void DropCounter::dropped(const local_socket::LogFn& log) {
  total_.fetch_add(1);
  common::MutexLock lock(mutex_);
  if (burst_++ == 0) {
    in_burst_.store(true);
    log(LogLevel::error, fmt::format("{} Queue full, dropping event", kTag));
  }
}

void DropCounter::accepted(const local_socket::LogFn& log) {
  if (!in_burst_.load()) return;
  std::uint64_t burst = 0;
  {
    common::MutexLock lock(mutex_);
    burst = std::exchange(burst_, 0);
    in_burst_.store(false);
  }
  if (burst > 0)
    log(LogLevel::error,
        fmt::format("{} Queue takes events again; {} dropped while it was full", kTag, burst));
}

// ---- The server ----

struct MonitoringServer::Private {
  Private(local_socket::Acceptor a, MonitoringQueue::Sender s)
      : acceptor(std::make_shared<local_socket::Acceptor>(std::move(a))), sender(std::move(s)) {}
  std::shared_ptr<local_socket::Acceptor> acceptor;  // shared with the accept loop
  std::optional<MonitoringQueue::Sender> sender;     // handed to the accept loop by start()
  common::Mutex mutex;
  bool started TAVISCOR_GUARDED_BY(mutex) = false;
};

MonitoringServer::MonitoringServer(std::shared_ptr<ServerShared> shared, std::unique_ptr<Private> impl)
    : shared_(std::move(shared)), impl_(std::move(impl)) {}

MonitoringServer::~MonitoringServer() = default;

std::expected<std::shared_ptr<MonitoringServer>, std::string> MonitoringServer::open(
    std::shared_ptr<const MonitoringServices> services, const std::filesystem::path& path) {
  const auto spec = monitoring_spec(*services);
  auto listener =
      local_socket::open_listener(services->runtime->executor(), *services->env, path, spec, services->log);
  if (!listener) return std::unexpected(listener.error());
  auto shared = std::make_shared<ServerShared>(services);
  MonitoringQueue queue(services->runtime->executor(), services->queue_capacity);
  services->runtime->spawn("monitoring writer", run_ingest_writer(services, queue.receiver()));
  auto impl = std::make_unique<Private>(std::move(*listener), queue.sender());
  return std::shared_ptr<MonitoringServer>(new MonitoringServer(std::move(shared), std::move(impl)));
}

void MonitoringServer::start() {
  std::optional<MonitoringQueue::Sender> sender;
  {
    common::MutexLock lock(impl_->mutex);
    if (impl_->started) return;
    impl_->started = true;
    sender.emplace(std::move(*impl_->sender));
    impl_->sender.reset();
  }
  auto shared = shared_;
  runtime::Runtime* runtime = shared->services->runtime;
  // The loop owns the server's queue handle and lets go of it when it
  // stops, so the writer ends after the last connection.
  auto loop = [](std::shared_ptr<ServerShared> shared, std::shared_ptr<local_socket::Acceptor> acceptor,
                 MonitoringQueue::Sender sender) -> asio::awaitable<void> {
    const MonitoringServices& services = *shared->services;
    runtime::Runtime* runtime = services.runtime;
    std::function<void(local_socket::Socket)> on_connection = [runtime, shared,
                                                               &sender](local_socket::Socket socket) {
      // Each connection on a strand of its own: its frame deadline's timer
      // cancels the connection's read.
      runtime->spawn_on_strand("monitoring connection", serve_connection(shared, sender, std::move(socket)));
    };
    // The loop keeps a reference to its spec: it lives in this frame.
    const local_socket::SocketSpec spec = monitoring_spec(services);
    auto accepting =
        local_socket::accept_loop(*acceptor, *services.env, spec, services.log, std::move(on_connection));
    const std::string stopped = co_await std::move(accepting);
    shared->log_error(fmt::format("{} Server stopped: {}", kTag, stopped));
  };
  runtime->spawn("monitoring socket server", loop(shared, impl_->acceptor, std::move(*sender)));
}

void MonitoringServer::stop() {
  // The acceptor is touched only on the executor; closing it ends the loop.
  auto acceptor = impl_->acceptor;
  asio::post(acceptor->get_executor(), [acceptor] {
    std::error_code ignored;
    acceptor->close(ignored);
  });
}

std::uint64_t MonitoringServer::dropped() const { return shared_->drops.total(); }

const local_socket::FrameBudget& MonitoringServer::frame_budget() const { return *shared_->frame_budget; }

}  // namespace taviscor::desktop::monitoring
