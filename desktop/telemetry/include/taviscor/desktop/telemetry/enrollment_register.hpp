#pragma once

// The register endpoint as enterprise enrollment speaks it: the anonymous
// registration's request, with the person's sign-in session as bearer
// credential. Blocking. The shell hands it to the enrollment service as the
// register client that service declares.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "taviscor/desktop/telemetry/client.hpp"

namespace taviscor::desktop::telemetry {

struct EnrollmentRegisterOptions {
  std::string register_url;  // the service base + "/register"
  std::string edition_code;  // of enrolled devices
  bool https_only = true;    // false in development mode only: the session token travels with it
  HttpLimits limits = {};
};

// The endpoint's success reply.
struct EnrolledRegistration {
  std::string tenant_id;
  std::string device_id;
  std::string device_token;  // a credential: never logged or reported
};

enum class EnrollmentRefusalKind : std::uint8_t {
  session_invalid,  // the session was refused, or cannot be sent
  rejected,         // any other refusal, or a success that does not read
  unreachable,      // no answer
};

// Why the endpoint did not register the device, with what it said.
struct EnrollmentRefusal {
  EnrollmentRefusalKind kind = EnrollmentRefusalKind::rejected;
  std::optional<std::uint16_t> status;  // the HTTP status
  std::optional<std::string> code;      // the body's "code"
  std::optional<std::string> action;    // the body's "action"
  friend bool operator==(const EnrollmentRefusal&, const EnrollmentRefusal&) = default;
};

// POSTs {"device_id", "edition_code"} with "Authorization: Bearer" and the
// session token. No answer, or a URL or token that cannot be sent as it is:
// unreachable, or session_invalid for a token that could not stand in a
// header. A 2xx whose body is not {"tenant_id", "device_id",
// "device_token"}: rejected 502. Another status: rejected (or
// session_invalid for the code "registration_auth_error") with the status,
// and "code" and "action" of the body when it reads.
class HttpEnrollmentRegisterClient final {
 public:
  explicit HttpEnrollmentRegisterClient(EnrollmentRegisterOptions options) : options_(std::move(options)) {}
  [[nodiscard]] std::expected<EnrolledRegistration, EnrollmentRefusal> register_b2b_device(
      const std::string& device_id, const std::string& session_token) const;

 private:
  EnrollmentRegisterOptions options_;
};

}  // namespace taviscor::desktop::telemetry
