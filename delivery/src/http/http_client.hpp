#pragma once

// One GET through libcurl with the engine's limits: only http and https
// (https alone when `https_only`, for redirects too), connect and low-speed
// time-outs, a body cap, no proxy. Blocking; callers run it on a blocking
// executor.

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
  std::uint64_t max_body_bytes = 0;  // the transfer fails once the body grows past this
};

// Receives the body in pieces; returning false aborts the transfer with the
// error the sink left in `failure`.
using BodySink = std::function<bool(std::string_view chunk)>;

// Sends the GET and streams the body into `sink`. A URL that does not parse,
// a refused protocol, a connection, TLS or transfer failure, a stall, a body
// over the cap and a final status from 400 to 599 are Http errors naming the
// URL; other statuses are accepted.
[[nodiscard]] Result<long> get(const Request& request, const HttpOptions& options, const BodySink& sink);

// The whole body in memory.
[[nodiscard]] Result<std::string> get_text(const Request& request, const HttpOptions& options);

}  // namespace taviscor::delivery::http
