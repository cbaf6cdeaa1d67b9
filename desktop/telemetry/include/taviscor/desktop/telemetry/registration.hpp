/*
 * Obtains a device registration over HTTP and keeps it on disk, with one service joining the two.
 * The service sees only the abstract transport and store, so either can be replaced without
 * touching it. Transport failures arrive as TelemetryTransportError and store failures as plain
 * text; the service turns both into its own error type. No class here holds a mutex, so
 * serialising access to the file is left to the callers.
 */
#pragma once

// Anonymous device registration with the telemetry service and the stored
// registration ("registration.json").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "taviscor/desktop/telemetry/transport.hpp"

namespace taviscor::desktop::telemetry {

// Equality covers all five fields, so the same device with a renewed token compares unequal.
struct TelemetryRegistrationRecord {
  std::string device_id;
  std::string edition_code;
  std::string identity_scope;  // "anonymous" or "org"
  std::optional<std::string> clerk_org_id;
  std::string device_token;
  friend bool operator==(const TelemetryRegistrationRecord&, const TelemetryRegistrationRecord&) = default;
};

// Carries neither edition nor scope, so a stored record must take those from elsewhere, while
// `tenant_id` has no field in the record and is not persisted with it.
struct TelemetryRegistrationResponse {
  std::string tenant_id;
  std::string device_id;
  std::string device_token;
};

class TelemetryRegisterTransport {
 public:
  virtual ~TelemetryRegisterTransport() = default;
  // Takes no organisation id or token, so an "org" registration cannot be expressed through this
  // call.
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
  // A caller checks twice: `!loaded` is a failed load, `!*loaded` means no registration was
  // returned, and only then does `**loaded` reach the record.
  [[nodiscard]] virtual std::expected<std::optional<TelemetryRegistrationRecord>, std::string>
  load_registration() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> save_registration(
      const TelemetryRegistrationRecord& record) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> clear_registration() = 0;
};

// "registration.json" (mode 0600), replaced whole or not at all.
class FileTelemetryRegistrationStore final : public TelemetryRegistrationStore {
 public:
  // Holds `env` by reference, so it must outlive the store; the path is fixed here once.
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

// A skip is a successful result, not an error: a caller must check which alternative the outcome
// holds before reading a record from it.
enum class TelemetryRegistrationSkipReason : std::uint8_t { Disabled, MissingOrgDeviceToken };

struct TelemetryRegistrationSkipped {
  TelemetryRegistrationSkipReason reason;
  // "Skipped(Disabled)" or "Skipped(MissingOrgDeviceToken)".
  std::string diagnostic() const;
};
using TelemetryRegistrationOutcome = std::variant<TelemetryRegistrationSkipped, TelemetryRegistrationRecord>;

// There is no field for the text a store returns, so StoreUnavailable tells that the store failed
// but not why. `transport` has meaning only when `kind` is RegisterFailed.
struct TelemetryRegistrationError {
  enum class Kind : std::uint8_t { StoreUnavailable, RegisterFailed, DeviceMismatch };
  Kind kind = Kind::StoreUnavailable;
  TelemetryTransportError transport;  // RegisterFailed
  std::string diagnostic() const;
};

class TelemetryRegistrationService {
 public:
  // Shares ownership of both parts, so they live at least as long as the service; neither pointer
  // is checked for null here.
  TelemetryRegistrationService(std::shared_ptr<TelemetryRegisterTransport> client,
                               std::shared_ptr<TelemetryRegistrationStore> store)
      : client_(std::move(client)), store_(std::move(store)) {}
  [[nodiscard]] std::expected<TelemetryRegistrationOutcome, TelemetryRegistrationError> ensure_registered(
      const TelemetryRegistrationRequest& request);

 private:
  std::shared_ptr<TelemetryRegisterTransport> client_;
  std::shared_ptr<TelemetryRegistrationStore> store_;
};

}  // namespace taviscor::desktop::telemetry
