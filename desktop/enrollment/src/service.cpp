#include "taviscor/desktop/enrollment/service.hpp"

#include "taviscor/common/text.hpp"

namespace taviscor::desktop::enrollment {

std::expected<EnrolledDevice, EnrollmentError> B2bEnrollmentService::enroll(const std::string& device_id,
                                                                            const std::string& session_token,
                                                                            const std::string& org_id) {
  const std::string device = common::trim(device_id);
  if (device.empty()) return std::unexpected(EnrollmentError::of(EnrollmentErrorKind::missing_device_key));
  if (!is_hyphenated_uuid(device))
    return std::unexpected(EnrollmentError::of(EnrollmentErrorKind::invalid_device_key));
  if (!settings_.required)
    return std::unexpected(EnrollmentError::of(EnrollmentErrorKind::enrollment_not_required));
  auto registered = client_.register_b2b_device(device, common::trim(session_token));
  if (!registered) return std::unexpected(std::move(registered).error());
  // A reply for another device would tie this one to a token it does not own.
  if (registered->device_id != device) {
    return std::unexpected(EnrollmentError{.kind = EnrollmentErrorKind::worker_rejected,
                                           .worker_status = 502,
                                           .worker_code = "registration_device_mismatch",
                                           .worker_action = "restart_enrollment"});
  }
  EnrollmentRecord record{.device_id = registered->device_id,
                          .clerk_org_id = common::trim(org_id),
                          .edition_code = settings_.edition_code};
  if (auto saved = store_.save_enrollment(record); !saved) {
    return std::unexpected(EnrollmentError::of(EnrollmentErrorKind::storage_unavailable));
  }
  return EnrolledDevice{.record = std::move(record), .device_token = std::move(registered->device_token)};
}

}  // namespace taviscor::desktop::enrollment
