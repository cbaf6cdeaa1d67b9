#pragma once

// The one JSON POST of the telemetry and registration service's clients
// (batches, anonymous registration, enterprise enrollment), through
// libcurl. Blocking.

#include <optional>
#include <string>
#include <string_view>

#include "taviscor/desktop/telemetry/client.hpp"

namespace taviscor::desktop::telemetry {

struct HttpReply {
  long status = 0;
  std::string body;
  bool body_complete = true;  // false when the reply grew past the cap or was cut off
};

// Whether `token` can stand in an Authorization header as it is: printable
// ASCII without spaces, so no text of it can add a header or end the head.
[[nodiscard]] bool is_header_safe_token(std::string_view token);

// One JSON POST with `bearer` as bearer credential. None when the request
// could not be built or sent (a URL of another scheme, plain http when
// `https_only`, a bearer that is not header-safe) or no complete reply head
// arrived. Only http and https, never redirected, never through a proxy:
// the system proxy may be this application's own.
[[nodiscard]] std::optional<HttpReply> post_json(const std::string& url,
                                                 const std::optional<std::string>& bearer,
                                                 const std::string& body, const HttpLimits& limits,
                                                 bool https_only = false);

}  // namespace taviscor::desktop::telemetry
