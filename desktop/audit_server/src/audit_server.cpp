#include <array>
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include <fmt/format.h>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/protocol/message_value.hpp"
#include "taviscor/protocol/payload_envelope.hpp"

namespace taviscor::desktop::audit_server {
namespace {

using json = nlohmann::json;
using observability::LogLevel;

constexpr std::string_view kTag = "[AuditSocket]";

local_socket::SocketSpec audit_spec(const AuditServices& services) {
  return {.tag = std::string(kTag),
          .frame_limit = protocol::kAuditFrameLimit,
          .accept_root = false,
          .expected_uid = services.expected_uid};
}

// The reply's translated content as an envelope: encrypted under the payload
// key with a fresh nonce, plain base64 without a secret.
std::expected<std::string, std::string> seal_translated(const AuditServices& services,
                                                        std::string_view text) {
  const std::string secret = services.rendezvous_secret ? services.rendezvous_secret() : std::string();
  const auto key = protocol::derive_payload_key(secret);
  protocol::EnvelopeNonce nonce{};
  if (key) {
    if (auto random = services.env->random_bytes(nonce); !random)
      return std::unexpected(random.error().message());
  }
  return protocol::seal_envelope(text, key, nonce);
}

asio::awaitable<void> serve_connection(std::shared_ptr<const AuditServices> services,
                                       local_socket::Socket socket, local_socket::ReadLimits limits) {
  // Each task is made first and awaited by name: g++ 12 destroys class-type
  // temporaries of a co_await expression twice.
  auto serving = handle_client(services, socket, std::move(limits));
  auto served = co_await std::move(serving);
  if (!served) services->log(LogLevel::error, fmt::format("{} Client error: {}", kTag, served.error()));
  local_socket::close_connection(socket);
}

}  // namespace

std::string encode_audit_reply(std::string_view req_id, const std::optional<std::string>& translated_envelope,
                               bool user_allowed, AuditVerdict verdict) {
  nlohmann::ordered_json reply;
  reply["req_id"] = req_id;
  reply["translated_content"] = translated_envelope ? nlohmann::ordered_json(*translated_envelope) : nullptr;
  reply["type"] = "audit_result";
  reply["user_allowed"] = user_allowed;
  reply["verdict"] = audit_verdict_text(verdict);
  return protocol::encode_message_value(reply);
}

asio::awaitable<std::expected<void, std::string>> handle_client(std::shared_ptr<const AuditServices> services,
                                                                local_socket::Socket& socket,
                                                                local_socket::ReadLimits limits) {
  local_socket::FrameReader reader(socket, protocol::kAuditFrameLimit, std::move(limits));
  while (true) {
    auto reading = reader.read_frame();
    auto frame = co_await std::move(reading);
    if (!frame) co_return std::unexpected(frame.error());
    if (!*frame) co_return std::expected<void, std::string>{};
    if (services->replies_closed->load()) co_return std::expected<void, std::string>{};
    auto request = protocol::decode_message_value(**frame);
    if (!request) co_return std::unexpected(request.error());
    frame->reset();  // the decoded value is all that is needed from here

    std::string req_id;
    std::string stage = "request";
    if (request->is_object()) {
      if (auto id = request->find("req_id"); id != request->end() && id->is_string())
        req_id = id->get<std::string>();
      if (auto s = request->find("stage"); s != request->end() && s->is_string())
        stage = s->get<std::string>();
    }
    auto handling = analyze_audit_request(services, req_id, stage, *request);
    auto handled = co_await std::move(handling);
    if (!handled) co_return std::unexpected(handled.error());
    AuditHandlingResult& result = *handled;

    std::optional<std::string> envelope;
    if (result.translated_content) {
      auto sealed = seal_translated(*services, *result.translated_content);
      if (sealed) {
        envelope = std::move(*sealed);
      } else {
        // A translate verdict without its text would let the original,
        // sensitive text through: block instead.
        services->log(
            LogLevel::error,
            fmt::format("{} Failed to encrypt the translated content, blocking: {}", kTag, sealed.error()));
        result.verdict = AuditVerdict::block;
        result.translated_content.reset();
        result.user_allowed = false;
        result.threat_level = store::ThreatLevel::high;
      }
    }
    const std::string reply = encode_audit_reply(req_id, envelope, result.user_allowed, result.verdict);
    // Queued before the reply goes out: a replied exchange is never one the
    // queue's bound does not count, and a peer that leaves before reading its
    // reply still has its exchange stored.
    auto persisting = persist_activity_log(services, req_id, *request, result);
    co_await std::move(persisting);
    // Closed at shutdown: the last wait for the writes may have begun
    // without this audit, so it must not be answered as accepted. Checked
    // after it is queued, so that an answered audit is always one that wait
    // counts.
    if (services->replies_closed->load()) co_return std::expected<void, std::string>{};
    auto writing = local_socket::write_frame(socket, reply);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
  }
}

asio::awaitable<void> run_accept_loop(std::shared_ptr<AuditServer> server) {
  const auto& services = server->services_;
  runtime::Runtime* runtime = services->runtime;
  // Each connection on a strand of its own: its frame deadline's timer
  // cancels the connection's read.
  const local_socket::ReadLimits limits{.frame_time_limit = services->frame_time_limit,
                                        .budget = server->frame_budget_};
  std::function<void(local_socket::Socket)> on_connection = [runtime, services,
                                                             limits](local_socket::Socket socket) {
    runtime->spawn_on_strand("audit connection", serve_connection(services, std::move(socket), limits));
  };
  auto accepting = local_socket::accept_loop(*server->acceptor_, *services->env, audit_spec(*services),
                                             services->log, std::move(on_connection));
  const std::string stopped = co_await std::move(accepting);
  // A listener closed by `stop` ends the loop too; that is no failure.
  if (!server->stopped()) services->log(LogLevel::error, fmt::format("{} Server stopped: {}", kTag, stopped));
}

std::shared_ptr<AuditServer> start_audit_server(std::shared_ptr<const AuditServices> services,
                                                std::filesystem::path socket_path) {
  const auto spec = audit_spec(*services);
  auto listener = local_socket::open_listener(services->runtime->executor(), *services->env, socket_path,
                                              spec, services->log);
  if (!listener) {
    services->log(LogLevel::error, fmt::format("{} Server stopped: {}", kTag, listener.error()));
    return nullptr;
  }
  auto server = std::make_shared<AuditServer>(services, std::move(socket_path),
                                              std::make_shared<local_socket::Acceptor>(std::move(*listener)));
  runtime::Runtime* runtime = services->runtime;
  runtime->spawn("audit socket server", run_accept_loop(server));
  return server;
}

void AuditServer::stop() {
  if (stopped_.exchange(true)) return;
  // The acceptor belongs to the runtime's threads: it is closed there, which
  // cancels the pending accept.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(services_->runtime->executor(), [acceptor = acceptor_, closed] {
    std::error_code ignored;
    acceptor->close(ignored);
    closed->set_value();
  });
  if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    services_->log(LogLevel::error, fmt::format("{} The listener did not close in time", kTag));
  }
  if (auto removed = services_->env->remove(path_); !removed && !removed.error().not_found()) {
    services_->log(LogLevel::error, fmt::format("{} Could not remove {}: {}", kTag, path_.string(),
                                                removed.error().message()));
  }
  services_->log(LogLevel::info, fmt::format("{} Stopped listening on {}", kTag, path_.string()));
}

std::size_t AuditServer::finish_writes(std::chrono::milliseconds within) {
  services_->replies_closed->store(true);
  const std::size_t unwritten = services_->write_queue->wait_until_written(within);
  if (unwritten > 0) {
    services_->log(LogLevel::error, fmt::format("{} {} audits were still unwritten after {} ms", kTag,
                                                unwritten, within.count()));
  }
  return unwritten;
}

}  // namespace taviscor::desktop::audit_server
