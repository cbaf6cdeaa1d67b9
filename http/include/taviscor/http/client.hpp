#pragma once

// The one HTTP client of every program: a single GET or POST through libcurl,
// blocking, with the limits the caller sets. libcurl's process-wide set-up
// happens here once, whichever caller comes first. Callers run `perform` on a
// thread that may block (a blocking pool, a sender thread); requests share
// nothing and may run on many threads at once.
//
// Only http and https are spoken, never the system proxy unless asked (it
// may be this application's own interception proxy), redirects only when
// `max_redirects` allows them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taviscor::http {

enum class Method { get, post };

struct Request {
  Method method = Method::get;
  std::string url;
  // Header lines ("Name: value"); "Name:" removes one libcurl adds itself.
  std::vector<std::string> headers;
  std::string body;  // sent with a POST

  // Protocols: https alone when set, for the request and its redirects.
  bool https_only = false;
  // Redirects limited to https even when the request itself may be http.
  bool redirects_https_only = false;
  long max_redirects = 0;  // 0: a redirect is returned, not followed
  // Whether the proxy variables of the environment apply; off: a direct
  // connection.
  bool use_environment_proxy = false;

  // Zero: libcurl's default (connect) or no limit (total).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // A transfer slower than `low_speed_bytes` per second for the whole window
  // is abandoned; a zero window: never.
  std::uint64_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};

  std::string ca_file;     // extra trusted certificates (PEM); empty: the system's store
  std::string user_agent;  // empty: none sent

  // The transfer ends once the body grows past this (a larger announced
  // length ends it before the body comes).
  std::uint64_t max_body_bytes = UINT64_MAX;
  // A final status from 400 ends the transfer before its body is delivered.
  bool fail_on_error_status = false;
  // Read during the transfer (connecting and stalled ones too, about once a
  // second at least); once set the transfer ends. Null: never. Must outlive
  // the call.
  const std::atomic<bool>* cancelled = nullptr;
  // Called after each piece of the body the sink took, with its size and the
  // length the reply announced, if any.
  std::function<void(std::size_t received, std::optional<std::uint64_t> announced)> on_body_progress;
};

// Receives the body in pieces; false ends the transfer (`sink_stopped`).
using BodySink = std::function<bool(std::string_view chunk)>;

enum class Ending {
  complete,        // a reply arrived whole (any status unless `fail_on_error_status`)
  error_status,    // a status from 400 with `fail_on_error_status`
  body_too_large,  // past `max_body_bytes`
  sink_stopped,    // the sink answered false
  cancelled,       // `cancelled` was set, before or during the transfer
  failed,          // the request could not be made or the transfer broke; `error` says why
};

struct Reply {
  Ending ending = Ending::failed;
  long status = 0;            // the last status received; 0: no reply head arrived
  std::string error;          // with `failed`: libcurl's text
  std::string effective_url;  // where the last request went (after redirects)
  std::string body;           // the body, when `perform` was given no sink
};

// Sends the request; the body goes to `sink`.
[[nodiscard]] Reply perform(const Request& request, const BodySink& sink);

// Sends the request; the body is kept in the reply.
[[nodiscard]] Reply perform(const Request& request);

}  // namespace taviscor::http
