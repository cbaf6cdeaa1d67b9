#pragma once

// One GET with the engine's limits: only http and https
// (https alone when `https_only`, for redirects too), connect and low-speed
// time-outs, a body cap, no proxy. Blocking; callers run it on a blocking
// executor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "taviscor/delivery/error.hpp"
#include "taviscor/delivery/http_options.hpp"

namespace taviscor::delivery::http {

struct Request {
  std::string url;
  bool https_only = true;
  // The transfer fails once the body grows past this; the largest value
  // leaves the limit to the sink.
  std::uint64_t max_body_bytes = UINT64_MAX;
  // Read during the transfer (connecting and stalled ones too, about once a
  // second at least); once set the transfer ends with `cancelled_error`.
  // Null: never. Must outlive the call.
  const std::atomic<bool>* cancelled = nullptr;
  DeliveryError cancelled_error = DeliveryError::platform("transfer cancelled");
};

// Receives the body of a successful response in pieces; an error aborts the
// transfer and is what `get` returns.
using BodySink = std::function<Result<void>(std::string_view chunk)>;

// Sends the GET and streams the body into `sink`. A URL that does not parse,
// a refused protocol, a connection, TLS or transfer failure, a stall, a body
// over the cap and a final status from 400 to 599 are Http errors naming the
// URL (an error status delivers no body to the sink); other statuses are
// accepted.
[[nodiscard]] Result<long> get(const Request& request, const HttpOptions& options, const BodySink& sink);

// The whole body in memory.
[[nodiscard]] Result<std::string> get_text(const Request& request, const HttpOptions& options);

}  // namespace taviscor::delivery::http
