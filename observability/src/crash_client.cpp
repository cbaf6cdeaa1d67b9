/*
 * Turns crash events into envelope texts and delivers them over HTTP from one background thread
 * per client. `capture` builds the whole body on the caller's thread and queues it; the sender
 * thread takes bodies from the front and posts them without holding the lock. One mutex guards the
 * queue, scope tags, in-flight count and stop flag, and one condition variable serves both the
 * sender waiting for work and `flush` waiting for it to finish. A separate process-wide list keeps
 * registered clients alive and lets code without a handle reach the newest one.
 */
#include "taviscor/observability/crash_client.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/common/utc_time.hpp"
#include "taviscor/http/client.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/local_time.hpp"
#include "taviscor/platform/random.hpp"

namespace taviscor::observability {
namespace {

// A version 4 UUID in the service's form: 32 lower-case hex digits.
std::string new_event_id() {
  std::string id = platform::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

common::Mutex g_process_client_mutex;
// The clients whose owners hold them, oldest first; the last is the
// process-wide one.
std::vector<std::shared_ptr<CrashClient>> g_process_clients TAVISCOR_GUARDED_BY(g_process_client_mutex);

}  // namespace

// Cuts the text from left to right. After the scheme, "key:x@host/a/b/42/" gives public key "key",
// host "host", path "a/b" and project id "42"; whatever follows the colon in the credentials is
// dropped. `envelope_url` then puts "api/42/envelope/" behind the path.
std::expected<Dsn, std::string> Dsn::parse(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("DSN has no scheme");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https")
    return std::unexpected("DSN scheme must be http or https");
  std::string_view rest = text.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::unexpected("DSN has no public key");
  std::string_view credentials = rest.substr(0, at);
  dsn.public_key = std::string(credentials.substr(0, credentials.find(':')));
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::unexpected("DSN has no project id");
  dsn.host = std::string(rest.substr(0, slash));
  // Trailing slashes go first, so that the last slash found below really separates the project id
  // from the path. With no slash left, the whole rest is the project id and the path stays empty.
  std::string_view path = rest.substr(slash + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto last = path.rfind('/');
  dsn.project_id = std::string(last == std::string_view::npos ? path : path.substr(last + 1));
  dsn.path = last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
  if (dsn.project_id.empty()) return std::unexpected("DSN has no project id");
  // These parts are pasted into a URL and a header line, where a space, a line break, "?" or "#"
  // would change the structure. The cast keeps bytes above 0x7F from counting as negative, and so
  // as control characters, where char is signed.
  for (char c : dsn.public_key + dsn.host + dsn.path + dsn.project_id) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#')
      return std::unexpected("DSN holds invalid characters");
  }
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host + "/";
  if (!path.empty()) url += path + "/";
  return url + "api/" + project_id + "/envelope/";
}

std::string_view crash_level_text(CrashLevel level) {
  switch (level) {
    case CrashLevel::debug:
      return "debug";
    case CrashLevel::info:
      return "info";
    case CrashLevel::warning:
      return "warning";
    case CrashLevel::error:
      return "error";
    case CrashLevel::fatal:
      return "fatal";
  }
  return "error";
}

// Held through a unique_ptr, so its address stays fixed while the sender thread works on a raw
// pointer to it.
struct CrashClient::Impl {
  Dsn dsn;
  CrashClientOptions options;
  common::Mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue TAVISCOR_GUARDED_BY(mutex);  // envelope bodies
  std::map<std::string, std::string> scope_tags TAVISCOR_GUARDED_BY(mutex);
  // Bodies taken from the queue but not finished; at most 1, as there is one sender.
  std::size_t in_flight TAVISCOR_GUARDED_BY(mutex) = 0;
  bool stopping TAVISCOR_GUARDED_BY(mutex) = false;
  // Atomic because a running transfer looks at it without the mutex.
  std::atomic<bool> abort_transfers{false};
  std::thread sender;

  void send(const std::string& body) {
    const http::Request request{
        .method = http::Method::post,
        .url = dsn.envelope_url(),
        .headers =
            {"Content-Type: application/x-sentry-envelope",
             "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=taviscor-crash/0.1.2, sentry_key=" +
                 dsn.public_key},
        .body = body,
        .use_environment_proxy = true,
        .connect_timeout = std::chrono::milliseconds(5000),
        .total_timeout = options.request_timeout,
        .cancelled = &abort_transfers,
    };
    // Delivery problems stay inside the client: the event is dropped, and
    // so is whatever the service answers.
    (void)http::perform(request, [](std::string_view) { return true; });
  }

  // The sender thread's loop. It holds the lock except during a transfer, so callers can queue
  // events while a slow request runs.
  void run() {
    common::MutexLock lock(mutex);
    for (;;) {
      while (!stopping && queue.empty()) lock.wait(changed);
      // An empty queue here means `stopping` is set, since the wait above ends only for that or
      // for work.
      if (queue.empty()) return;
      std::string body = std::move(queue.front());
      queue.pop_front();
      // Counted before the lock is released; otherwise `flush` could see an empty queue and report
      // success while this body is still unsent.
      ++in_flight;
      lock.unlock();
      if (!abort_transfers.load()) send(body);
      lock.lock();
      --in_flight;
      // Wakes `flush`, which waits for both the queue and the in-flight count to reach zero.
      changed.notify_all();
    }
  }
};

CrashClient::CrashClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops whatever is still queued. After an earlier shutdown this does nothing, because the sender
// is no longer joinable.
CrashClient::~CrashClient() { shutdown(std::chrono::milliseconds(0)); }

std::expected<std::shared_ptr<CrashClient>, std::string> CrashClient::start(std::string_view dsn_text,
                                                                            CrashClientOptions options) {
  auto dsn = Dsn::parse(dsn_text);
  if (!dsn) return std::unexpected(dsn.error());
  auto impl = std::make_unique<Impl>();
  impl->dsn = std::move(*dsn);
  impl->options = std::move(options);
  std::shared_ptr<CrashClient> client(new CrashClient(std::move(impl)));
  Impl* raw = client->impl_.get();
  // Started last: `run` and `send` read the DSN and options without the lock, so both must be in
  // place and stay unchanged from here on.
  raw->sender = std::thread([raw] { raw->run(); });
  return client;
}

void CrashClient::set_scope_tag(std::string key, std::string value) {
  common::MutexLock lock(impl_->mutex);
  impl_->scope_tags[std::move(key)] = std::move(value);
}

// Scope tags are copied first and the event's own tags second, so an event tag replaces a scope
// tag of the same name.
nlohmann::json CrashClient::event_json(const CrashEvent& event, const std::string& event_id) const {
  nlohmann::json tags = nlohmann::json::object();
  {
    common::MutexLock lock(impl_->mutex);
    for (const auto& [key, value] : impl_->scope_tags) tags[key] = value;
  }
  for (const auto& [key, value] : event.tags) tags[key] = value;
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [key, value] : event.extras) extra[key] = value;
  const auto now = platform::system_clock().now();
  return nlohmann::json{
      {"event_id", event_id},
      {"timestamp", common::rfc3339_utc_millis(now)},
      {"platform", "native"},
      {"level", std::string(crash_level_text(event.level))},
      {"release", impl_->options.release},
      {"environment", impl_->options.environment},
      {"message", {{"formatted", event.message}}},
      {"tags", std::move(tags)},
      {"extra", std::move(extra)},
      {"sdk", {{"name", "taviscor.crash"}, {"version", "0.1.2"}}},
  };
}

void CrashClient::capture(CrashEvent event) {
  // One id for both the envelope header and the event inside it.
  const std::string event_id = new_event_id();
  // Invalid UTF-8 is replaced, since by default `dump` would throw on it. The payload is
  // serialized first because the item header states its length in bytes.
  const std::string payload =
      event_json(event, event_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const nlohmann::json envelope_header{
      {"event_id", event_id}, {"sent_at", common::rfc3339_utc_millis(platform::system_clock().now())}};
  const nlohmann::json item_header{{"type", "event"}, {"length", payload.size()}};
  std::string body = envelope_header.dump() + "\n" + item_header.dump() + "\n" + payload + "\n";
  common::MutexLock lock(impl_->mutex);
  // When the queue is full the new event is dropped and the older ones stay; the caller is not
  // told.
  if (impl_->stopping || impl_->queue.size() >= impl_->options.max_queued_events) return;
  impl_->queue.push_back(std::move(body));
  impl_->changed.notify_all();
}

// True means nothing is pending, not that the service accepted it, since failed sends also count
// as finished. The deadline is fixed once, so repeated wake-ups do not extend the wait.
bool CrashClient::flush(std::chrono::milliseconds timeout) {
  common::MutexLock lock(impl_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->queue.empty() || impl_->in_flight != 0) {
    if (!lock.wait_until(impl_->changed, deadline)) return impl_->queue.empty() && impl_->in_flight == 0;
  }
  return true;
}

void CrashClient::shutdown(std::chrono::milliseconds timeout) {
  if (!impl_ || !impl_->sender.joinable()) return;
  (void)flush(timeout);
  {
    // Stopping and clearing happen under one lock, so the sender wakes to an empty queue and
    // leaves its loop, and `capture` adds nothing afterwards.
    common::MutexLock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->queue.clear();
    impl_->changed.notify_all();
  }
  // Cancels a transfer that outlived the flush, so the join below need not wait for the full
  // request timeout.
  impl_->abort_transfers.store(true);
  // A thread cannot join itself.
  if (impl_->sender.get_id() == std::this_thread::get_id()) {
    impl_->sender.detach();
  } else {
    impl_->sender.join();
  }
}

void CrashClient::close() { shutdown(impl_->options.shutdown_timeout); }

void set_process_crash_client(std::shared_ptr<CrashClient> client) {
  if (!client) return;
  common::MutexLock lock(g_process_client_mutex);
  // Registering a client again moves it to the end instead of listing it twice.
  std::erase(g_process_clients, client);
  g_process_clients.push_back(std::move(client));
}

// Works at any position: with A then B registered, releasing B makes A the process-wide client
// again, while releasing A leaves B in place.
void release_process_crash_client(const CrashClient* client) {
  common::MutexLock lock(g_process_client_mutex);
  std::erase_if(g_process_clients, [&](const std::shared_ptr<CrashClient>& c) { return c.get() == client; });
}

// Returns a shared owner, so the client object outlives a release that happens while the caller
// uses it.
std::shared_ptr<CrashClient> process_crash_client() {
  common::MutexLock lock(g_process_client_mutex);
  return g_process_clients.empty() ? nullptr : g_process_clients.back();
}

}  // namespace taviscor::observability
