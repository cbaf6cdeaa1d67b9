#pragma once

// The monitoring socket "monitoring_ingest.sock": the transparent-proxy
// extension, the proxy sidecar and the privileged helper's watchdog report
// what they see, one way (nothing is ever answered). Each frame holds one
// object, MessagePack or else JSON:
//
//   - a registry discovery is written to the registries at once and
//     announced to the pages with "policies_updated";
//   - an extension proxy event goes to the health tracker (health.hpp),
//     which may stop the proxy;
//   - every other message needs a "message_id" and goes on the monitoring
//     queue to the writer, which stores it as live data in batches.
//
//   auto server = MonitoringServer::open(services, data_dir / "monitoring_ingest.sock");
//   if (!server) log("Server stopped: " + server.error());
//   (*server)->start();            // the accept loop, as a task
//   ...
//   (*server)->stop();             // at shutdown: no further connection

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

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "taviscor/desktop/config/modes.hpp"
#include "taviscor/desktop/local_socket/local_socket.hpp"
#include "taviscor/desktop/monitoring/queue.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/types.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/runtime/runtime.hpp"
#include "taviscor/runtime/wait_timer.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::desktop::monitoring {

inline constexpr std::string_view kTag = "[MonitoringIngest]";

// One AI request as telemetry counts it: once per flow and statistics
// window, by its trimmed flow key (an empty key counts every time).
struct AiRequestSample {
  std::string flow_key;
  bool blocked = false;
  std::optional<double> total_latency_ms;
  std::optional<double> detection_latency_ms;
  std::optional<double> model_latency_ms;
};

// What the forced stop needs of the proxy subsystem.
struct ProxyControl {
  // Runs the application's stop path and the emergency clean-up for `mode`
  // and completes when both are done. Empty: no proxy state is registered,
  // and the forced stop only tells the pages.
  std::function<asio::awaitable<void>(config::ProxyMode mode)> stop_proxy_from_app;
  // The mode the running proxy was started with; none when unknown
  // ("extension" is used then).
  std::function<std::optional<config::ProxyMode>()> started_mode;
  // Telemetry's hook after a stop. May be empty.
  std::function<void()> proxy_stopped;
};

// A window of the pop-up page "popup.html" to open. The shell gives it the
// look every pop-up of that page has (the decision pop-up's: not resizable,
// hidden until its page shows it, without decorations, always on top), with
// this title and size.
struct PopupWindow {
  std::string label;
  std::string url;
  std::string title;
  platform::webview::Size inner_size;
  friend bool operator==(const PopupWindow&, const PopupWindow&) = default;
};

// Everything the monitoring socket uses, handed over by the shell.
struct MonitoringServices {
  runtime::Runtime* runtime = nullptr;        // required
  platform::Env* env = nullptr;               // required: files, peer credentials, the wall clock
  std::optional<store::TaviscorStore> store;  // none: nothing can be stored ("store state unavailable")
  // Sends an event to every window; false when that failed (always ignored).
  std::function<bool(std::string_view event, nlohmann::ordered_json payload)> emit;
  // Creates a pop-up window; blocks (it runs on the blocking pool); the
  // error's text when it cannot.
  std::function<std::expected<void, std::string>(PopupWindow window)> open_popup;
  // Telemetry's count of one AI request. Empty: no statistics are kept.
  std::function<void(const AiRequestSample&)> record_ai_request;
  ProxyControl proxy;
  // The force-stop wait; null: the steady clock's timers.
  runtime::WaitTimer* timer = nullptr;
  // The health tracker's wall clock; null: the environment's.
  const platform::Clock* clock = nullptr;
  local_socket::LogFn log = local_socket::process_log();
  // The user id peers must have besides root; none: this process's.
  std::optional<std::uint32_t> expected_uid;
  // A frame begun must be whole within this, or its connection is closed
  // ("Client error: frame not completed within {} ms"); a connection may
  // stay quiet between frames.
  std::chrono::milliseconds frame_time_limit{30'000};
  // What incomplete frames of all connections together may hold (besides
  // each frame's first 64 KiB); a connection over it waits. Room for two
  // frames of the largest size at once.
  std::size_t frame_budget_bytes = 2 * std::size_t{protocol::kMonitoringFrameLimit};

  std::size_t queue_capacity = 2000;
  std::chrono::milliseconds queue_wait{500};     // how long a sender waits for room
  std::chrono::milliseconds gather_window{100};  // how long the writer gathers a batch
  // Called by the writer after each batch with the messages it held and
  // those stored (tests and benchmarks wait on it). May be empty.
  std::function<void(std::size_t messages, std::size_t stored)> on_batch;
};

// ---- Reading frames ----

// The object a frame holds: MessagePack first (nesting at most 1024, no
// byte arrays or extension values); when that fails or is not a map, the
// same bytes as JSON through the strict reader (the last of repeated keys
// wins). The error text of an undecodable frame or of a value that is not
// an object ("monitoring payload must be a JSON object").
[[nodiscard]] std::expected<nlohmann::json, std::string> decode_monitoring_payload(std::string_view payload);

// ---- The writer's view of one message ----

// The store's entry of one queued message: flow id ("unknown" when not a
// text), timestamp (seconds to ms, halves away from zero, saturating; else
// `now_ms`), signal ("unknown"), latency, app name, chat id, and the whole
// payload as canonical JSON (keys in byte order).
[[nodiscard]] store::MonitoringEntry monitoring_entry(const MonitoringEnvelope& envelope,
                                                      std::int64_t now_ms);

// The AI request sample of a stored message, or none when its signal does
// not mark an AI request ("auxiliary_ai_signal", "mcp_extraction_signal",
// "full_extraction_signal", or "policy_action_signal" with a blocking
// policy decision).
[[nodiscard]] std::optional<AiRequestSample> ai_request_sample(const nlohmann::json& payload);

// The monitoring writer: takes messages off the queue in batches (what
// arrives within the gather window of the first), prunes live data older
// than five minutes and stores the batch in one transaction, one savepoint
// per message, then feeds telemetry. Ends when the queue has ended.
[[nodiscard]] asio::awaitable<void> run_ingest_writer(std::shared_ptr<const MonitoringServices> services,
                                                      MonitoringQueue::Receiver receiver);

// ---- The server ----

struct ServerShared;  // what the connections, the writer and the timers share

class MonitoringServer {
 public:
  // Sets the socket up at `path` (folder, stale file, bind, mode 0600, the
  // "Listening on" line), then makes the queue, starts the writer and makes
  // the health tracker. Fails with the text a stopped server logs.
  [[nodiscard]] static std::expected<std::shared_ptr<MonitoringServer>, std::string> open(
      std::shared_ptr<const MonitoringServices> services, const std::filesystem::path& path);

  // Starts accepting connections, as a task; returns at once. When
  // accepting fails the server logs "[MonitoringIngest] Server stopped: {}"
  // and lets go of its queue handle.
  void start();
  // Closes the listening socket (from any thread; the runtime must still
  // run); connections already served go on. Dropping the server does not
  // stop it: a started loop holds what it needs.
  void stop();

  // Messages dropped because the queue stayed full.
  [[nodiscard]] std::uint64_t dropped() const;
  // The budget its connections' incomplete frames share.
  [[nodiscard]] const local_socket::FrameBudget& frame_budget() const;
  [[nodiscard]] const std::shared_ptr<ServerShared>& shared() const { return shared_; }

  ~MonitoringServer();

  struct Private;

 private:
  MonitoringServer(std::shared_ptr<ServerShared> shared, std::unique_ptr<Private> impl);
  std::shared_ptr<ServerShared> shared_;
  std::unique_ptr<Private> impl_;
};

// Serves one accepted connection of a peer with `peer_uid` until it ends,
// queueing entries through `sender`. The error text ends it early
// ("monitoring payload missing message_id", a read error, a frame not
// completed in time, a failed discovery); an oversized frame ends it
// quietly after its own line. Its frames are read within the services'
// time limit and the server's frame budget, so its task must run on a
// strand of its own.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> handle_client(
    std::shared_ptr<ServerShared> shared, MonitoringQueue::Sender sender, local_socket::Socket& socket,
    std::uint32_t peer_uid);

// Writes one registry discovery (the item, and its link under "parent_key"
// when that parent exists or "parent_kind" says how to create it), then
// emits "policies_updated" with {"key"}. Blocking store calls run on the
// blocking pool.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> record_discovery(
    std::shared_ptr<const MonitoringServices> services, nlohmann::json discovery);

}  // namespace taviscor::desktop::monitoring
