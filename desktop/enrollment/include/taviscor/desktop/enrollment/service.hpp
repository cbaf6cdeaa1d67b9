#pragma once

// Enterprise enrollment: registering this device with the organisation the
// person signed in to, and keeping the record of it.
//
//   EnrollmentRegisterClient& client = ...;     // over telemetry's, built by the shell
//   FileEnrollmentStore store(enrollment_record_path(dir), &env);
//   B2bEnrollmentService service(client, store, settings);
//   auto enrolled = service.enroll(device_id, session_token, org_id);
//
// Every call blocks (files, HTTP): run it on the blocking pool.

#include <expected>
#include <string>

#include "taviscor/desktop/enrollment/enrollment.hpp"
#include "taviscor/desktop/enrollment/error.hpp"

namespace taviscor::desktop::enrollment {

struct EnrolledDevice {
  EnrollmentRecord record;   // as saved
  std::string device_token;  // the organisation's token for telemetry
};

// Uses `client` and `store`, which must outlive it. Keeps no state of its
// own: two enrollments at once each register, and the record saved last wins.
class B2bEnrollmentService {
 public:
  B2bEnrollmentService(EnrollmentRegisterClient& client, const EnrollmentStore& store,
                       EnrollmentSettings settings)
      : client_(client), store_(store), settings_(std::move(settings)) {}

  // Checks the device id, registers it with the trimmed session token,
  // refuses a reply for another device, and saves the record (the
  // organisation id trimmed, the application's edition). Nothing is saved
  // on any failure.
  [[nodiscard]] std::expected<EnrolledDevice, EnrollmentError> enroll(const std::string& device_id,
                                                                      const std::string& session_token,
                                                                      const std::string& org_id);

 private:
  EnrollmentRegisterClient& client_;
  const EnrollmentStore& store_;
  EnrollmentSettings settings_;
};

// Whether `text` is a hyphenated UUID: 36 characters, '-' at 8, 13, 18 and
// 23, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool is_hyphenated_uuid(std::string_view text);

}  // namespace taviscor::desktop::enrollment
