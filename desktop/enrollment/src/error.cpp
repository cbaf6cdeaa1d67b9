#include "taviscor/desktop/enrollment/error.hpp"

namespace taviscor::desktop::enrollment {

std::string_view enrollment_error_kind_text(EnrollmentErrorKind kind) {
  switch (kind) {
    case EnrollmentErrorKind::missing_device_key:
      return "missing_device_key";
    case EnrollmentErrorKind::invalid_device_key:
      return "invalid_device_key";
    case EnrollmentErrorKind::enrollment_not_required:
      return "enrollment_not_required";
    case EnrollmentErrorKind::clerk_session_invalid:
      return "clerk_session_invalid";
    case EnrollmentErrorKind::worker_rejected:
      return "worker_rejected";
    case EnrollmentErrorKind::network_unavailable:
      return "network_unavailable";
    case EnrollmentErrorKind::storage_unavailable:
      return "storage_unavailable";
  }
  return "storage_unavailable";
}

bool EnrollmentError::restart_enrollment() const {
  if (worker_action == "restart_enrollment") return true;
  switch (kind) {
    case EnrollmentErrorKind::missing_device_key:
    case EnrollmentErrorKind::invalid_device_key:
    case EnrollmentErrorKind::clerk_session_invalid:
    case EnrollmentErrorKind::worker_rejected:
      return true;
    case EnrollmentErrorKind::enrollment_not_required:
    case EnrollmentErrorKind::network_unavailable:
    case EnrollmentErrorKind::storage_unavailable:
      return false;
  }
  return false;
}

std::string EnrollmentError::text() const {
  std::string out = "Enterprise enrollment failed: " + std::string(enrollment_error_kind_text(kind));
  if (worker_code) {
    out += " (" + *worker_code + ", status " + (worker_status ? std::to_string(*worker_status) : "unknown") +
           ")";
  }
  return out;
}

nlohmann::json EnrollmentError::details() const {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  // nlohmann::json keeps object keys sorted, which is the order reported.
  return nlohmann::json{
      {"reason", std::string(enrollment_error_kind_text(kind))},
      {"restart_enrollment", restart_enrollment()},
      {"worker_action", text_or_null(worker_action)},
      {"worker_code", text_or_null(worker_code)},
      {"worker_status", worker_status ? nlohmann::json(*worker_status) : nlohmann::json(nullptr)},
  };
}

observability::ErrorEnvelope EnrollmentError::envelope() const {
  auto envelope =
      observability::ErrorEnvelope::make("desktop.enrollment.failed", "Enterprise enrollment failed",
                                         /*retryable=*/true, /*is_user_visible=*/true, "enrollment");
  envelope.error_class = observability::ErrorClass::operational;
  envelope.details = details();
  return envelope;
}

}  // namespace taviscor::desktop::enrollment
