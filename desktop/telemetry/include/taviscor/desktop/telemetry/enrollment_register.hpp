#pragma once

// The register endpoint as enterprise enrollment speaks it: the anonymous
// registration's request, with the person's sign-in session as bearer
// credential. Blocking.

#include <string>

#include "taviscor/desktop/records/enrollment.hpp"
#include "taviscor/desktop/telemetry/client.hpp"

namespace taviscor::desktop::telemetry {

struct EnrollmentRegisterOptions {
  std::string register_url;  // the service base + "/register"
  std::string edition_code;  // of enrolled devices
  bool https_only = true;    // false in development mode only: the session token travels with it
  HttpLimits limits = {};
};

// POSTs {"device_id", "edition_code"} with "Authorization: Bearer" and the
// session token. No answer, or a URL or token that cannot be sent as it is:
// network_unavailable, or clerk_session_invalid for a token that could not
// stand in a header. A 2xx whose body is not {"tenant_id", "device_id",
// "device_token"}: worker_rejected 502. Another status: worker_rejected (or
// clerk_session_invalid for the code "registration_auth_error") with the
// status, and "code" and "action" of the body when it reads.
class HttpEnrollmentRegisterClient final : public records::EnrollmentRegisterClient {
 public:
  explicit HttpEnrollmentRegisterClient(EnrollmentRegisterOptions options) : options_(std::move(options)) {}
  [[nodiscard]] std::expected<records::EnrollmentRegisterResponse, records::EnrollmentError>
  register_b2b_device(const std::string& device_id, const std::string& session_token) override;

 private:
  EnrollmentRegisterOptions options_;
};

}  // namespace taviscor::desktop::telemetry
