#pragma once

// The building blocks of usage telemetry: the event record and its JSON form,
// the HTTP batch client, the offline retry queue, device registration and
// the initial-setup marker. Every call here blocks (files, HTTP) and logs
// nothing; the send path and the bootstrap run them on the blocking pool and
// log their outcomes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/platform/env.hpp"

namespace taviscor::desktop::telemetry {

inline constexpr const char* kAppVersion = "0.1.2";
inline constexpr const char* kPlatform = "macos";

// ---- Events ---------------------------------------------------------------

struct TelemetryEvent {
  std::string event_id;
  std::string occurred_at;
  std::string event_type;
  std::uint16_t event_version = 1;
  std::string app_version;
  std::string platform;
  std::optional<std::string> os_version;
  nlohmann::json payload = nlohmann::json::object();  // keys kept in ascending order
  friend bool operator==(const TelemetryEvent&, const TelemetryEvent&) = default;
};

struct InitialSetupPayload {
  std::string setup_source = "desktop_app";
  std::string registration_mode;
  std::uint32_t active_policy_count = 0;
  std::uint32_t blocked_apps_count = 0;
  std::uint32_t blocked_hosts_count = 0;
  std::uint32_t blocked_mcp_servers_count = 0;
  std::uint32_t blocked_mcp_tools_count = 0;
  std::uint32_t blocked_native_tools_count = 0;
};

struct UsageStatsPayload {
  std::uint32_t window_seconds = 0;
  std::uint32_t app_open_count = 0;
  std::uint32_t monitoring_enabled_seconds = 0;
};

struct AiRequestSummaryPayload {
  std::uint32_t window_seconds = 0;
  std::uint32_t total_ai_request_count = 0;
  std::uint32_t blocked_ai_request_count = 0;
};

struct PerformanceSamplePayload {
  std::uint32_t sample_window_seconds = 0;
  std::uint32_t sample_count = 0;
  double avg_total_latency_ms = 0;
  double avg_detection_latency_ms = 0;
  double avg_model_latency_ms = 0;
};

struct PolicyInventoryPayload {
  std::uint32_t active_policy_count = 0;
  std::uint32_t blocked_apps_count = 0;
  std::uint32_t blocked_hosts_count = 0;
  std::uint32_t blocked_mcp_servers_count = 0;
  std::uint32_t blocked_mcp_tools_count = 0;
  std::uint32_t blocked_native_tools_count = 0;
};

nlohmann::json to_json(const InitialSetupPayload& payload);
nlohmann::json to_json(const UsageStatsPayload& payload);
nlohmann::json to_json(const AiRequestSummaryPayload& payload);
nlohmann::json to_json(const PerformanceSamplePayload& payload);
nlohmann::json to_json(const PolicyInventoryPayload& payload);

// An event of `event_type` with a fresh id, version 1, this application's
// version and platform, and no os version.
[[nodiscard]] TelemetryEvent make_event(platform::Env& env, std::string occurred_at, std::string event_type,
                                        nlohmann::json payload);
[[nodiscard]] TelemetryEvent initial_setup(platform::Env& env, std::string occurred_at,
                                           std::string app_version, std::string platform,
                                           std::optional<std::string> os_version,
                                           const InitialSetupPayload& payload);

// The eight keys in record order, "os_version" only when present.
nlohmann::ordered_json event_to_json(const TelemetryEvent& event);
// Reads a JSON array of events; extra keys are dropped, "os_version" may be
// null. The error names the record and the field, never a value.
[[nodiscard]] std::expected<std::vector<TelemetryEvent>, std::string> events_from_json(
    const nlohmann::json& array);

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string rfc3339_millis(platform::TimePoint t);
// Unix milliseconds of a text in that form; none for anything else.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// Unix milliseconds of the wall clock; 0 before 1970.
std::int64_t now_ms(platform::Env& env);

// ---- Transport and batch client -------------------------------------------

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

// ---- Errors of the queue and the initial-setup send -----------------------

struct InitialSetupTelemetryError {
  enum class Kind : std::uint8_t { StoreUnavailable, SendFailed };
  Kind kind = Kind::StoreUnavailable;
  TelemetryTransportError transport;  // SendFailed
  // "StoreUnavailable" or "SendFailed(<transport diagnostic>)".
  std::string diagnostic() const;
};

// ---- Retry queue ----------------------------------------------------------

inline constexpr std::size_t kMaxQueuedBatches = 100;
inline constexpr std::int64_t kMaxQueuedAgeMs = 14'400'000;

struct QueuedTelemetryBatch {
  std::vector<TelemetryEvent> events;
  std::int64_t queued_at_ms = 0;
  std::int64_t next_attempt_at_ms = 0;
  std::uint32_t attempt_count = 0;
  friend bool operator==(const QueuedTelemetryBatch&, const QueuedTelemetryBatch&) = default;
};

// 60 s doubled per attempt after the first, at most 32 minutes.
std::int64_t retry_delay_ms(std::uint32_t attempt_count);

class TelemetryQueueStore {
 public:
  virtual ~TelemetryQueueStore() = default;
  [[nodiscard]] virtual std::expected<std::vector<QueuedTelemetryBatch>, std::string> load_batches() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> save_batches(
      const std::vector<QueuedTelemetryBatch>& batches) = 0;
};

// "queue.json": replaced whole through a private temporary file (mode 0600),
// so a crash leaves the old queue or the new one.
class FileTelemetryQueueStore final : public TelemetryQueueStore {
 public:
  FileTelemetryQueueStore(platform::Env& env, const std::filesystem::path& state_dir)
      : env_(env), path_(state_dir / "queue.json") {}
  [[nodiscard]] std::expected<std::vector<QueuedTelemetryBatch>, std::string> load_batches() override;
  [[nodiscard]] std::expected<void, std::string> save_batches(
      const std::vector<QueuedTelemetryBatch>& batches) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  platform::Env& env_;
  std::filesystem::path path_;
};

struct Queued {};
using TelemetryQueueSendOutcome = std::variant<TelemetryBatchAck, Queued, TelemetrySkipReason>;

struct Flushed {
  std::uint32_t accepted = 0;
};
struct KeptForRetry {
  std::size_t events = 0;
};
struct NothingDue {};
using TelemetryFlushOutcome = std::variant<Flushed, KeptForRetry, NothingDue, TelemetrySkipReason>;

class TelemetryQueueService {
 public:
  // `lock` serialises every load-change-save of the queue file among the
  // services of one process; a flush and a concurrent append both survive.
  TelemetryQueueService(DesktopTelemetryClient client, std::shared_ptr<TelemetryQueueStore> store,
                        std::function<std::int64_t()> clock, std::shared_ptr<std::mutex> lock)
      : client_(std::move(client)),
        store_(std::move(store)),
        clock_(std::move(clock)),
        lock_(std::move(lock)) {}

  [[nodiscard]] std::expected<TelemetryQueueSendOutcome, InitialSetupTelemetryError> send_or_queue(
      std::vector<TelemetryEvent> events, const std::optional<std::string>& device_token);
  [[nodiscard]] std::expected<std::vector<QueuedTelemetryBatch>, InitialSetupTelemetryError> retained_batches(
      std::int64_t now);
  [[nodiscard]] std::expected<void, InitialSetupTelemetryError> append_batch(
      std::vector<TelemetryEvent> events, std::int64_t now);
  [[nodiscard]] std::expected<TelemetryFlushOutcome, InitialSetupTelemetryError> flush(
      const std::optional<std::string>& device_token);

 private:
  DesktopTelemetryClient client_;
  std::shared_ptr<TelemetryQueueStore> store_;
  std::function<std::int64_t()> clock_;
  std::shared_ptr<std::mutex> lock_;
};

// ---- Registration ---------------------------------------------------------

struct TelemetryRegistrationRecord {
  std::string device_id;
  std::string edition_code;
  std::string identity_scope;  // "anonymous" or "org"
  std::optional<std::string> clerk_org_id;
  std::string device_token;
  friend bool operator==(const TelemetryRegistrationRecord&, const TelemetryRegistrationRecord&) = default;
};

struct TelemetryRegistrationResponse {
  std::string tenant_id;
  std::string device_id;
  std::string device_token;
};

class TelemetryRegisterTransport {
 public:
  virtual ~TelemetryRegisterTransport() = default;
  [[nodiscard]] virtual std::expected<TelemetryRegistrationResponse, TelemetryTransportError>
  register_anonymous_device(const std::string& device_id, const std::string& edition_code) = 0;
};

class HttpTelemetryRegisterTransport final : public TelemetryRegisterTransport {
 public:
  explicit HttpTelemetryRegisterTransport(std::string register_url, HttpLimits limits = {})
      : url_(std::move(register_url)), limits_(limits) {}
  [[nodiscard]] std::expected<TelemetryRegistrationResponse, TelemetryTransportError>
  register_anonymous_device(const std::string& device_id, const std::string& edition_code) override;

 private:
  std::string url_;
  HttpLimits limits_;
};

class TelemetryRegistrationStore {
 public:
  virtual ~TelemetryRegistrationStore() = default;
  [[nodiscard]] virtual std::expected<std::optional<TelemetryRegistrationRecord>, std::string>
  load_registration() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> save_registration(
      const TelemetryRegistrationRecord& record) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> clear_registration() = 0;
};

// "registration.json" (mode 0600), replaced whole or not at all.
class FileTelemetryRegistrationStore final : public TelemetryRegistrationStore {
 public:
  FileTelemetryRegistrationStore(platform::Env& env, const std::filesystem::path& state_dir)
      : env_(env), path_(state_dir / "registration.json") {}
  [[nodiscard]] std::expected<std::optional<TelemetryRegistrationRecord>, std::string> load_registration()
      override;
  [[nodiscard]] std::expected<void, std::string> save_registration(
      const TelemetryRegistrationRecord& record) override;
  [[nodiscard]] std::expected<void, std::string> clear_registration() override;

 private:
  platform::Env& env_;
  std::filesystem::path path_;
};

struct TelemetryRegistrationRequest {
  std::string device_id;
  std::string edition_code;
  std::string identity_scope;
  std::optional<std::string> clerk_org_id;
  std::optional<std::string> org_device_token;
  bool disabled = false;
};

enum class TelemetryRegistrationSkipReason : std::uint8_t { Disabled, MissingOrgDeviceToken };

struct TelemetryRegistrationSkipped {
  TelemetryRegistrationSkipReason reason;
  // "Skipped(Disabled)" or "Skipped(MissingOrgDeviceToken)".
  std::string diagnostic() const;
};
using TelemetryRegistrationOutcome = std::variant<TelemetryRegistrationSkipped, TelemetryRegistrationRecord>;

struct TelemetryRegistrationError {
  enum class Kind : std::uint8_t { StoreUnavailable, RegisterFailed, DeviceMismatch };
  Kind kind = Kind::StoreUnavailable;
  TelemetryTransportError transport;  // RegisterFailed
  std::string diagnostic() const;
};

class TelemetryRegistrationService {
 public:
  TelemetryRegistrationService(std::shared_ptr<TelemetryRegisterTransport> client,
                               std::shared_ptr<TelemetryRegistrationStore> store)
      : client_(std::move(client)), store_(std::move(store)) {}
  [[nodiscard]] std::expected<TelemetryRegistrationOutcome, TelemetryRegistrationError> ensure_registered(
      const TelemetryRegistrationRequest& request);

 private:
  std::shared_ptr<TelemetryRegisterTransport> client_;
  std::shared_ptr<TelemetryRegistrationStore> store_;
};

// ---- Initial-setup marker and its one-time send ---------------------------

struct InitialSetupSentRecord {
  std::string device_id;
  std::string device_token_sha256;
  friend bool operator==(const InitialSetupSentRecord&, const InitialSetupSentRecord&) = default;
};

// "initial_setup_telemetry.json", replaced whole or not at all (mode 0600).
class FileInitialSetupTelemetryStore {
 public:
  FileInitialSetupTelemetryStore(platform::Env& env, const std::filesystem::path& state_dir)
      : env_(env), path_(state_dir / "initial_setup_telemetry.json") {}
  [[nodiscard]] std::expected<std::optional<InitialSetupSentRecord>, std::string> load_sent_record();
  [[nodiscard]] std::expected<void, std::string> save_sent_record(const InitialSetupSentRecord& record);

 private:
  platform::Env& env_;
  std::filesystem::path path_;
};

struct AlreadySent {};
using InitialSetupOutcome = std::variant<AlreadySent, TelemetrySkipReason, TelemetryBatchAck>;

// Sends "initial_setup" at most once per device id and token.
[[nodiscard]] std::expected<InitialSetupOutcome, InitialSetupTelemetryError> send_initial_setup_once(
    platform::Env& env, DesktopTelemetryClient& client, FileInitialSetupTelemetryStore& store,
    const std::string& device_id, const std::optional<std::string>& device_token,
    const std::string& registration_mode);

}  // namespace taviscor::desktop::telemetry
