#pragma once

// The batch transport of the telemetry service: one POST of events with the
// device token, its errors, and the client that skips what need not be sent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/desktop/telemetry/events.hpp"

namespace taviscor::desktop::telemetry {

// The base address of the telemetry and registration service.
std::string telemetry_service_base(bool production);
std::string telemetry_ingest_url(bool production);
std::string telemetry_register_url(bool production);

struct TelemetryBatchAck {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
};

struct TelemetryTransportError {
  enum class Kind : std::uint8_t { NetworkUnavailable, WorkerRejected, InvalidResponse };
  Kind kind = Kind::NetworkUnavailable;
  std::uint16_t status = 0;  // WorkerRejected
  std::optional<std::string> code;
  std::optional<std::string> reason;

  // "NetworkUnavailable", "InvalidResponse" or
  // "WorkerRejected { status: 503, code: Some(\"x\"), reason: None }".
  std::string diagnostic() const;
  // NetworkUnavailable, or WorkerRejected with 429 or a status of 500 and up.
  bool retryable() const;
  // 401 whose reason is exactly "device_token.expired".
  bool expired_token() const;
};

enum class TelemetrySkipReason : std::uint8_t { Disabled, MissingDeviceToken, EmptyBatch };
std::string_view skip_reason_name(TelemetrySkipReason reason);

// Sent with the acknowledgement, or skipped.
using TelemetrySendOutcome = std::variant<TelemetryBatchAck, TelemetrySkipReason>;

// Limits of one exchange with the service. Sends run in background tasks,
// but a stalled service must still not hold one for long.
struct HttpLimits {
  long connect_timeout_ms = 5000;
  long total_timeout_ms = 15000;
  std::size_t max_reply_bytes = 1 << 20;
};

class TelemetryTransport {
 public:
  virtual ~TelemetryTransport() = default;
  [[nodiscard]] virtual std::expected<TelemetryBatchAck, TelemetryTransportError> send_batch(
      const std::string& device_token, const std::vector<TelemetryEvent>& events) = 0;
};

// Posts {"events": [...]} with the bearer token; never through a proxy.
class HttpTelemetryTransport final : public TelemetryTransport {
 public:
  explicit HttpTelemetryTransport(std::string ingest_url, HttpLimits limits = {})
      : url_(std::move(ingest_url)), limits_(limits) {}
  [[nodiscard]] std::expected<TelemetryBatchAck, TelemetryTransportError> send_batch(
      const std::string& device_token, const std::vector<TelemetryEvent>& events) override;

 private:
  std::string url_;
  HttpLimits limits_;
};

class DesktopTelemetryClient {
 public:
  DesktopTelemetryClient(std::shared_ptr<TelemetryTransport> transport, bool disabled)
      : transport_(std::move(transport)), disabled_(disabled) {}
  [[nodiscard]] bool disabled() const { return disabled_; }
  [[nodiscard]] std::expected<TelemetrySendOutcome, TelemetryTransportError> send_batch(
      const std::vector<TelemetryEvent>& events, const std::optional<std::string>& device_token);

 private:
  std::shared_ptr<TelemetryTransport> transport_;
  bool disabled_;
};

}  // namespace taviscor::desktop::telemetry
