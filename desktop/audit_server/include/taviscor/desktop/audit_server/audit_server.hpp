#pragma once

// The audit socket "audit_ingest.sock": the proxy sidecar sends one request
// frame per intercepted exchange and waits for its verdict. Each connection
// is served by its own task, its requests strictly one after another; the
// decision runs through the content analysis the shell hands over and, when the analysis blocks a
// plain request, the decision pop-up. Every decided exchange worth keeping is
// queued for the background store writer before its reply goes out
// (audit_write_queue.hpp); only a full queue holds the reply back.
//
//   auto services = std::make_shared<AuditServices>(...);   // wired by the shell
//   auto server = start_audit_server(services, data_dir / "audit_ingest.sock");
//   ...
//   if (server) server->stop();                             // at shutdown

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "taviscor/core/types.hpp"
#include "taviscor/desktop/audit_server/audit_write_queue.hpp"
#include "taviscor/desktop/config/error.hpp"
#include "taviscor/desktop/local_socket/local_socket.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/runtime/runtime.hpp"
#include "taviscor/store/repos/audit.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::desktop::audit_server {

struct DetectionModes {
  bool monitor = false;  // detection mode exactly "monitor"
  bool agent = false;    // agent mode: blocking outcomes are blocked without asking
};

// One content analysis as the audit path reads it; the shell fills it from
// the pipeline host's outcome.
struct ContentAnalysis {
  bool blocks = false;  // the analysis blocks the text
  float score = 0.0F;   // the highest score any model reported
  // The sensitive spans found, in the order of the outcome's reasons: what an
  // "encode" answer replaces.
  std::vector<core::Entity> sensitive_entities;
  // Asks the person about this analysis (the decision pop-up) and gives
  // "allow", "encode" or "block". Empty: the question is answered "block".
  std::function<asio::awaitable<std::string>(std::string flow_id)> ask_user;
};

// What the audit path uses, handed over by the shell.
struct AuditServices {
  runtime::Runtime* runtime = nullptr;  // required
  platform::Env* env = nullptr;         // required
  // The content analysis (the pipeline host's): one analysis of the text, or
  // an error text. Empty: every analysis fails with "Core not initialized".
  std::function<asio::awaitable<std::expected<ContentAnalysis, std::string>>(std::string text)>
      analyze_content;
  std::function<config::DesktopResult<DetectionModes>()> detection_modes;  // required
  std::function<std::string()> rendezvous_secret;                          // a copy; "" when none is held
  std::optional<store::TaviscorStore> store;                               // none: nothing is stored
  // Writes one batch of queued exchanges in their order and gives each its
  // stored audit id or its error, one result per exchange. Empty: the
  // store's batched write, with the store's log checkpointed beside it.
  // Benchmarks put a sink here that keeps nothing, to measure everything up
  // to the store; with it, exchanges are queued even without a store.
  std::function<std::vector<store::Result<std::string>>(std::span<const store::RecordActivityAudit>)>
      write_batch;
  // Plain (unencrypted) content is accepted only outside production.
  bool production = true;
  local_socket::LogFn log = local_socket::process_log();
  // The user id peers must have; none: this process's.
  std::optional<std::uint32_t> expected_uid;
  // A request frame begun must be whole within this, or its connection is
  // closed; a connection may stay quiet between requests.
  std::chrono::milliseconds frame_time_limit{30'000};
  // What incomplete request frames of all connections together may hold
  // (besides each frame's first 64 KiB); a connection over it waits.
  std::size_t frame_budget_bytes = 64u * 1024 * 1024;
  // Called after each background store write with its outcome (tests and
  // benchmarks wait on it); may be empty.
  std::function<void(bool stored)> on_persisted;
  // The background writes of this server's store; one per services record.
  std::shared_ptr<AuditWriteQueue> write_queue = std::make_shared<AuditWriteQueue>();
  // Set at shutdown (AuditServer::finish_writes): no reply goes out any
  // more, so none can be sent for an audit the last wait does not cover.
  std::shared_ptr<std::atomic<bool>> replies_closed = std::make_shared<std::atomic<bool>>(false);
};

// The reply's verdict: "allow", "block" or "translate" on the wire.
enum class AuditVerdict { allow, block, translate };
[[nodiscard]] std::string_view audit_verdict_text(AuditVerdict verdict);

// The person's answer to a blocked request, as the decision pop-up gives it:
// "allow", "encode" or "block"; none for any other text.
enum class UserAnswer { allow, encode, block };
[[nodiscard]] std::optional<UserAnswer> parse_user_answer(std::string_view text);

// The kind of exchange a request carries, as the store keeps it: the
// request's stage, or the content document's "audit_type" when it has one.
// The names "request", "response", "tool", "mcp" and "a2a" give the type of
// that name, the stage "sse_batch" a request; any other text is refused as
// invalid input, quoted ("unknown variant `x`, expected one of ...").
[[nodiscard]] config::DesktopResult<store::AuditType> read_audit_type(std::string_view text);

// The decision of one audit request.
struct AuditHandlingResult {
  AuditVerdict verdict = AuditVerdict::allow;
  // None when the request's audit type was refused: it is blocked and not
  // stored.
  std::optional<store::AuditType> audit_type;
  std::string raw_content;
  std::string analysis_text;
  store::ThreatLevel threat_level = store::ThreatLevel::low;
  std::optional<std::string> trail_id;
  std::optional<std::string> translated_content;
  std::optional<std::string> user_action;
  double processing_time_ms = 0.0;
  double score = 1.0;
  bool user_allowed = false;
};

// Decides one request (the decoded request map). Fails only when the
// detection modes cannot be read; the request then gets no reply. An
// unknown audit type is blocked with an ERROR line that quotes it.
[[nodiscard]] asio::awaitable<config::DesktopResult<AuditHandlingResult>> analyze_audit_request(
    std::shared_ptr<const AuditServices> services, std::string req_id, std::string stage,
    nlohmann::json request);

// "trail_id" when text, else "flow_id" when text, of a JSON object.
[[nodiscard]] std::optional<std::string> extract_trail_id(const nlohmann::json& document);

// The text an audit type analyses and stores, from the content document.
[[nodiscard]] std::string pick_analysis_text(const nlohmann::json& document, store::AuditType audit_type);

// The store's record of a handled request, or none when it is not worth
// storing (no translated text, no user action and a blank analysis text, or
// a refused audit type).
[[nodiscard]] std::optional<store::RecordActivityAudit> build_activity_record(
    platform::Env& env, std::string_view req_id, const nlohmann::json& request,
    const AuditHandlingResult& result);

// Builds the record and queues it for the background store write, waiting
// while the queue is full; the reply goes out after this returns, so no
// replied exchange waits anywhere the queue's bound does not count it. A
// failed write leaves one ERROR line.
[[nodiscard]] asio::awaitable<void> persist_activity_log(std::shared_ptr<const AuditServices> services,
                                                         std::string_view req_id,
                                                         const nlohmann::json& request,
                                                         const AuditHandlingResult& result);

// The reply map, keys in the order "req_id", "translated_content", "type",
// "user_allowed", "verdict", as MessagePack.
[[nodiscard]] std::string encode_audit_reply(std::string_view req_id,
                                             const std::optional<std::string>& translated_envelope,
                                             bool user_allowed, AuditVerdict verdict);

// Serves one connection until it ends; the error text ends it early.
// `limits` bound how its frames are read (see local_socket::ReadLimits).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> handle_client(
    std::shared_ptr<const AuditServices> services, local_socket::Socket& socket,
    local_socket::ReadLimits limits = {});

// A started audit socket server: its listener and the task accepting on it.
class AuditServer {
 public:
  AuditServer(std::shared_ptr<const AuditServices> services, std::filesystem::path path,
              std::shared_ptr<local_socket::Acceptor> acceptor)
      : services_(std::move(services)),
        path_(std::move(path)),
        acceptor_(std::move(acceptor)),
        frame_budget_(std::make_shared<local_socket::FrameBudget>(services_->frame_budget_bytes)) {}
  AuditServer(const AuditServer&) = delete;
  AuditServer& operator=(const AuditServer&) = delete;

  // Closes the listener, which ends the accept loop, and removes the socket
  // file. Connections already accepted go on until they end. Only the first
  // call does anything; not to be called from the runtime's own threads.
  void stop();
  // At shutdown, after `stop`: answers no further request (one still being
  // decided gets no reply, which its peer takes as a failure; its connection
  // is closed), then waits up to `within` until every answered audit is
  // stored. Gives how many are still unwritten. Blocks: not to be called
  // from the runtime's own threads.
  [[nodiscard]] std::size_t finish_writes(std::chrono::milliseconds within);
  [[nodiscard]] bool stopped() const { return stopped_.load(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The budget its connections' incomplete frames share.
  [[nodiscard]] const local_socket::FrameBudget& frame_budget() const { return *frame_budget_; }

 private:
  friend asio::awaitable<void> run_accept_loop(std::shared_ptr<AuditServer> server);
  std::shared_ptr<const AuditServices> services_;
  std::filesystem::path path_;
  std::shared_ptr<local_socket::Acceptor> acceptor_;
  std::shared_ptr<local_socket::FrameBudget> frame_budget_;
  std::atomic<bool> stopped_{false};
};

// Opens the listener here and now (so "Listening on" is logged before this
// returns), then starts the accept loop as a task on the services' runtime.
// A failed set-up is logged as "[AuditSocket] Server stopped: {}" and gives
// none. The server stops (and says so) at the first accept failure.
std::shared_ptr<AuditServer> start_audit_server(std::shared_ptr<const AuditServices> services,
                                                std::filesystem::path socket_path);

}  // namespace taviscor::desktop::audit_server
