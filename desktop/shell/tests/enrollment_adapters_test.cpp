#include "enrollment_adapters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taviscor::desktop {
namespace {

TEST(EnrollmentAdapters, TheRegisterEndpointsRefusalsBecomeTheEnrollmentsErrors) {
  using enrollment::EnrollmentErrorKind;
  using telemetry::EnrollmentRefusalKind;
  const struct {
    telemetry::EnrollmentRefusal refusal;
    enrollment::EnrollmentError error;
  } rows[] = {
      {{.kind = EnrollmentRefusalKind::session_invalid},
       {.kind = EnrollmentErrorKind::clerk_session_invalid}},
      {{.kind = EnrollmentRefusalKind::unreachable}, {.kind = EnrollmentErrorKind::network_unavailable}},
      {{.kind = EnrollmentRefusalKind::rejected, .status = 502},
       {.kind = EnrollmentErrorKind::worker_rejected, .worker_status = 502}},
      {{.kind = EnrollmentRefusalKind::session_invalid,
        .status = 401,
        .code = "registration_auth_error",
        .action = "restart_enrollment"},
       {.kind = EnrollmentErrorKind::clerk_session_invalid,
        .worker_status = 401,
        .worker_code = "registration_auth_error",
        .worker_action = "restart_enrollment"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.text());
    EXPECT_EQ(enrollment_error_of(row.refusal), row.error);
  }
}

TEST(EnrollmentAdapters, TheGateAndTelemetryReadTheStatusTheEnrollmentSideComputed) {
  const enrollment::EnrollmentStatusView enrolled = enrollment::EnrollmentStatusView::from_state(
      true, "personal", "dev-1", enrollment::EnrollmentRecord{"dev-1", "org_1", "personal"}, std::nullopt);
  const bootstrap::EnrollmentGate gate = enrollment_gate_of(enrolled);
  EXPECT_TRUE(gate.required);
  EXPECT_TRUE(gate.enrolled);
  EXPECT_EQ(gate.status_json, enrolled.to_json());
  const telemetry::DeviceIdentity device = device_identity_of(enrolled);
  EXPECT_EQ(device.device_id, "dev-1");
  EXPECT_EQ(device.clerk_org_id, "org_1");

  const auto waiting = enrollment_gate_of(
      enrollment::EnrollmentStatusView::from_state(true, "personal", "dev-1", std::nullopt, std::nullopt));
  EXPECT_TRUE(waiting.required);
  EXPECT_FALSE(waiting.enrolled);
  EXPECT_EQ(waiting.status_json["status"], "needs_sign_in");
  EXPECT_EQ(device_identity_of(enrollment::EnrollmentStatusView::from_state(false, "personal", "dev-2",
                                                                            std::nullopt, std::nullopt))
                .clerk_org_id,
            std::nullopt);
}

}  // namespace
}  // namespace taviscor::desktop
