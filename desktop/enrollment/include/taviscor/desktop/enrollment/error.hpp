#pragma once

// The failure of an enterprise enrollment: what went wrong, with what the
// register endpoint said about it, and the texts and report the command
// gives for it. None of it ever holds the session token or a device token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/observability/error_envelope.hpp"

namespace taviscor::desktop::enrollment {

enum class EnrollmentErrorKind : std::uint8_t {
  missing_device_key,       // the device id is blank
  invalid_device_key,       // the device id is not a hyphenated UUID
  enrollment_not_required,  // this installation does not enroll
  clerk_session_invalid,    // the endpoint refused the session ("registration_auth_error")
  worker_rejected,          // any other refusal, an unreadable success, another device
  network_unavailable,      // no HTTP answer
  storage_unavailable,      // the enrollment folder, device id or record could not be used
};

// "missing_device_key", ..., as the kind is reported.
std::string_view enrollment_error_kind_text(EnrollmentErrorKind kind);

struct EnrollmentError {
  EnrollmentErrorKind kind = EnrollmentErrorKind::storage_unavailable;
  std::optional<std::uint16_t> worker_status;  // the register endpoint's HTTP status
  std::optional<std::string> worker_code;
  std::optional<std::string> worker_action;

  static EnrollmentError of(EnrollmentErrorKind kind) { return EnrollmentError{.kind = kind}; }

  // Whether the enrollment screens should start over: the kinds a new
  // sign-in can mend, or whatever the endpoint asked "restart_enrollment" for.
  bool restart_enrollment() const;
  // "Enterprise enrollment failed: " and the kind, or with a worker code
  // "kind (code, status N)" ("unknown" for a missing status).
  std::string text() const;
  // {"reason", "restart_enrollment", "worker_action", "worker_code",
  // "worker_status"} in that order, absent values null.
  nlohmann::json details() const;
  // "desktop.enrollment.failed", operational, retryable, context
  // "enrollment", with the details above.
  observability::ErrorEnvelope envelope() const;

  friend bool operator==(const EnrollmentError&, const EnrollmentError&) = default;
};

}  // namespace taviscor::desktop::enrollment
