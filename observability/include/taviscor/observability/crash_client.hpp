#pragma once

// A small client for the crash-reporting service's event-envelope protocol.
//
// `CrashClient::start` parses the DSN and starts one sending thread; a
// capture only queues the event, so no caller ever blocks on the network.
// `flush` waits, up to a time-out, until the queue is empty; `shutdown`
// flushes, then aborts any transfer still running and stops the thread.
// Safe for concurrent use.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taviscor::observability {

// "{scheme}://{public_key}[:{secret}]@{host}[:{port}][/{path}]/{project_id}"
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // with ":port" when given
  std::string path;  // without leading or trailing "/", may be empty
  std::string project_id;

  [[nodiscard]] static std::expected<Dsn, std::string> parse(std::string_view text);
  // Where events are posted: scheme://host[/path]/api/{project_id}/envelope/
  std::string envelope_url() const;
};

enum class CrashLevel { debug, info, warning, error, fatal };
std::string_view crash_level_text(CrashLevel level);

struct CrashEvent {
  std::string message;
  CrashLevel level = CrashLevel::error;
  std::map<std::string, std::string> tags;  // merged over the client's scope tags
  std::map<std::string, nlohmann::json> extras;
};

struct CrashClientOptions {
  std::string release;      // e.g. "taviscor-desktop@0.1.2"
  std::string environment;  // "prod" or "dev"
  std::chrono::milliseconds shutdown_timeout{2000};
  std::size_t max_queued_events = 64;  // later captures are dropped while the queue is full
  std::chrono::milliseconds request_timeout{10000};
};

class CrashClient {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<CrashClient>, std::string> start(
      std::string_view dsn, CrashClientOptions options);
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  // Sets a tag on every later event of this client.
  void set_scope_tag(std::string key, std::string value);
  // Queues one event; never blocks on the network. Ignored after shutdown.
  void capture(CrashEvent event);
  // Waits until every queued event was handed to the service (or failed).
  // Returns false when `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes for at most `timeout`, then stops. Idempotent.
  void shutdown(std::chrono::milliseconds timeout);
  // Shuts down with the configured shutdown time-out.
  void close();

  // The JSON event body and the envelope that carries it (exposed for tests).
  nlohmann::json event_json(const CrashEvent& event, const std::string& event_id) const;

  struct Impl;

 private:
  explicit CrashClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process-wide client that captures go to: the one set last whose owner
// still holds it. Setting one leaves the previous one running for its owner;
// when an owner releases its client, the one set before it is the
// process-wide one again, so a short-lived client never leaves the process
// pointing at a stopped one.
void set_process_crash_client(std::shared_ptr<CrashClient> client);
// Takes `client` out of the process-wide list (its owner is done with it).
void release_process_crash_client(const CrashClient* client);
std::shared_ptr<CrashClient> process_crash_client();

}  // namespace taviscor::observability
