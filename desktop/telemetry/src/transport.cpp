/*
 * Posts telemetry batches over HTTP and sorts each outcome into an acknowledgement or one of three
 * error kinds: no reply, a status outside 200 to 299, or a 2xx reply whose body cannot be read.
 * The client stands in front of the transport and answers with a skip reason, without a request,
 * when there is nothing it may send. The error's own predicates then tell a caller whether to try
 * again later or to renew the token.
 */
#include "taviscor/desktop/telemetry/transport.hpp"

#include "client_support.hpp"
#include "taviscor/common/text.hpp"

namespace taviscor::desktop::telemetry {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// JSON quoting escapes quotes and control characters, so busy becomes Some("busy"). The replace
// handler matters because the text comes from a remote reply: with the default handler, dump
// throws on invalid UTF-8.
std::string optional_debug(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + json(*text).dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

}  // namespace

std::string telemetry_service_base(bool production) {
  return production ? "https://telemetry.taviscor.com" : "http://127.0.0.1:8787";
}
std::string telemetry_ingest_url(bool production) {
  return telemetry_service_base(production) + "/telemetry";
}
std::string telemetry_register_url(bool production) {
  return telemetry_service_base(production) + "/register";
}

std::string TelemetryTransportError::diagnostic() const {
  switch (kind) {
    case Kind::NetworkUnavailable:
      return "NetworkUnavailable";
    case Kind::InvalidResponse:
      return "InvalidResponse";
    case Kind::WorkerRejected:
      break;
  }
  return "WorkerRejected { status: " + std::to_string(status) + ", code: " + optional_debug(code) +
         ", reason: " + optional_debug(reason) + " }";
}

// The status counts for WorkerRejected alone: 429 and 503 are retryable, 428 and 499 are final.
bool TelemetryTransportError::retryable() const {
  return kind == Kind::NetworkUnavailable ||
         (kind == Kind::WorkerRejected && (status >= 500 || status == 429));
}

// Compares the reason, not the code. A reply that carries device_token.expired as its code and has
// no reason does not match.
bool TelemetryTransportError::expired_token() const {
  return kind == Kind::WorkerRejected && status == 401 && reason == "device_token.expired";
}

std::string_view skip_reason_name(TelemetrySkipReason reason) {
  switch (reason) {
    case TelemetrySkipReason::Disabled:
      return "Disabled";
    case TelemetrySkipReason::MissingDeviceToken:
      return "MissingDeviceToken";
    case TelemetrySkipReason::EmptyBatch:
      return "EmptyBatch";
  }
  return "Disabled";
}

std::expected<TelemetryBatchAck, TelemetryTransportError> HttpTelemetryTransport::send_batch(
    const std::string& device_token, const std::vector<TelemetryEvent>& events) {
  ordered_json body;
  body["events"] = ordered_json::array();
  for (const auto& event : events) body["events"].push_back(event_to_json(event));
  auto reply = post_json(url_, device_token, dump_compact(body), limits_);
  if (!reply) return std::unexpected(network_unavailable());
  // A 204 passes this check and then fails below as InvalidResponse, because its empty body holds
  // no object.
  if (reply->status < 200 || reply->status > 299) return std::unexpected(worker_rejected(*reply));
  auto object = parse_reply_object(*reply);
  if (!object) return std::unexpected(invalid_response());
  const FieldReader read{*object, "TelemetryBatchAck"};
  // The upper bound makes the narrowing casts below lossless.
  auto accepted = read.unsigned_number("accepted", 0xFFFFFFFFu);
  auto rejected = read.unsigned_number("rejected", 0xFFFFFFFFu);
  if (!accepted || !rejected) return std::unexpected(invalid_response());
  return TelemetryBatchAck{static_cast<std::uint32_t>(*accepted), static_cast<std::uint32_t>(*rejected)};
}

std::expected<TelemetrySendOutcome, TelemetryTransportError> DesktopTelemetryClient::send_batch(
    const std::vector<TelemetryEvent>& events, const std::optional<std::string>& device_token) {
  // The order of the checks decides which reason is reported: a disabled client says Disabled even
  // for an empty batch without a token.
  if (disabled_) return TelemetrySkipReason::Disabled;
  if (events.empty()) return TelemetrySkipReason::EmptyBatch;
  // Trimming turns a blank token into a missing one, and the trimmed text is what goes to the
  // transport.
  const std::string token = device_token ? common::trim(*device_token) : std::string();
  if (token.empty()) return TelemetrySkipReason::MissingDeviceToken;
  auto ack = transport_->send_batch(token, events);
  if (!ack) return std::unexpected(ack.error());
  return *ack;
}

}  // namespace taviscor::desktop::telemetry
