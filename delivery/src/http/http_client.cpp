#include "http/http_client.hpp"

#include <optional>

#include "taviscor/http/client.hpp"

namespace taviscor::delivery::http {

Result<long> get(const Request& request, const HttpOptions& options, const BodySink& sink) {
  std::optional<DeliveryError> sink_error;
  const taviscor::http::Request transfer{
      .url = request.url,
      .https_only = request.https_only,
      .max_redirects = options.max_redirects,
      .connect_timeout = options.connect_timeout,
      .low_speed_bytes = options.low_speed_bytes,
      .low_speed_window = options.low_speed_window,
      .ca_file = options.ca_file,
      .max_body_bytes = request.max_body_bytes,
      // An error status ends the transfer before any of its body reaches the sink.
      .fail_on_error_status = true,
      .cancelled = request.cancelled,
  };
  const taviscor::http::Reply reply = taviscor::http::perform(transfer, [&](std::string_view chunk) {
    if (auto stored = sink(chunk); !stored) {
      sink_error = std::move(stored).error();
      return false;
    }
    return true;
  });
  using taviscor::http::Ending;
  switch (reply.ending) {
    case Ending::cancelled:
      return std::unexpected(request.cancelled_error);
    case Ending::body_too_large:
      return std::unexpected(DeliveryError::http("response body exceeds " +
                                                 std::to_string(request.max_body_bytes) + " bytes for url (" +
                                                 request.url + ")"));
    case Ending::sink_stopped:
      return std::unexpected(std::move(*sink_error));
    case Ending::failed:
      return std::unexpected(DeliveryError::http(reply.error + " for url (" + request.url + ")"));
    case Ending::error_status:
    case Ending::complete:
      break;
  }
  if (reply.ending == Ending::error_status || (reply.status >= 400 && reply.status <= 599)) {
    const char* range = reply.status < 500 ? "client error" : "server error";
    return std::unexpected(DeliveryError::http("HTTP status " + std::string(range) + " (" +
                                               std::to_string(reply.status) + ") for url (" +
                                               reply.effective_url + ")"));
  }
  return reply.status;
}

Result<std::string> get_text(const Request& request, const HttpOptions& options) {
  std::string body;
  auto status = get(request, options, [&body](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!status) return std::unexpected(std::move(status).error());
  return body;
}

}  // namespace taviscor::delivery::http
