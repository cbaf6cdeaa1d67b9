#pragma once

// The enrollment's records: the build's enrollment settings, the stored
// enrollment, the status the windows are shown (the bootstrap gate and
// telemetry get what they read of it through the shell), and the register
// endpoint the enrollment service calls (the shell hands over telemetry's).

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/enrollment/error.hpp"

namespace taviscor::desktop::enrollment {

// What the program's build decides about enrollment (the CMake settings
// TAVISCOR_ENROLLMENT_REQUIRED, TAVISCOR_EDITION_CODE and
// TAVISCOR_ENROLLED_EDITION_CODE); the entry hands them to every part that
// reads them.
struct EnrollmentSettings {
  bool required = false;                             // the device must enroll before anything else
  std::string edition_code = "personal";             // the application's edition
  std::string enrolled_edition_code = "enterprise";  // sent in the enrollment's register request
};

struct EnrollmentRecord {
  std::string device_id;
  std::string clerk_org_id;
  std::string edition_code;
  friend bool operator==(const EnrollmentRecord&, const EnrollmentRecord&) = default;
};

struct EnrollmentStatusView {
  bool required = false;
  bool enrolled = false;
  std::string status;  // "not_required", "needs_sign_in", "enrolled" or "error"
  std::string device_id;
  std::optional<std::string> clerk_org_id;
  std::string edition_code;
  std::optional<std::string> message;

  static EnrollmentStatusView from_state(bool required, const std::string& edition_code,
                                         const std::string& device_id,
                                         const std::optional<EnrollmentRecord>& record,
                                         std::optional<std::string> message);
  // Keys in order: required, enrolled, status, device_id, clerk_org_id,
  // edition_code, message.
  nlohmann::ordered_json to_json() const;
};

// The register endpoint's success reply.
struct EnrollmentRegisterResponse {
  std::string tenant_id;
  std::string device_id;
  std::string device_token;  // a credential: never logged or reported
};

// The register endpoint as the enrollment service needs it.
class EnrollmentRegisterClient {
 public:
  virtual ~EnrollmentRegisterClient() = default;
  // Registers `device_id` with the session token as bearer credential.
  // Fails with network_unavailable (no answer), clerk_session_invalid (the
  // session was refused) or worker_rejected, carrying what the endpoint said.
  [[nodiscard]] virtual std::expected<EnrollmentRegisterResponse, EnrollmentError> register_b2b_device(
      const std::string& device_id, const std::string& session_token) = 0;
};

}  // namespace taviscor::desktop::enrollment
