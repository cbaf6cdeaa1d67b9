/*
 * Runs device enrollment against a fake registration client and a store on a simulated
 * environment, then checks what was sent, what came back and what was written. The fixture's
 * enroll() builds a service for the call around the shared client and store. A test therefore sets
 * the client's answer or arms a write failure first, calls enroll(), and then looks at the
 * recorded calls and the record's file. A separate table without the fixture pins the error text,
 * the restart flag and the error envelope.
 */
#include "taviscor/desktop/enrollment/service.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "taviscor/platform/sim_env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::enrollment {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDevice = "0a1b2c3d-0000-4000-8000-abcdefabcdef";

// Answers every registration with `answer` and remembers what it was asked.
class FakeRegisterClient final : public EnrollmentRegisterClient {
 public:
  // The default reply names kDevice, so a test that sets no answer succeeds only when it enrolls
  // that device.
  std::expected<EnrollmentRegisterResponse, EnrollmentError> answer =
      EnrollmentRegisterResponse{"tenant", kDevice, "org-token"};
  std::vector<std::pair<std::string, std::string>> calls;  // device id, session token

  std::expected<EnrollmentRegisterResponse, EnrollmentError> register_b2b_device(
      const std::string& device_id, const std::string& session_token) override {
    // Recorded before the answer is given, so a refused registration counts as a call too.
    calls.emplace_back(device_id, session_token);
    return answer;
  }
};

class EnrollmentService : public ::testing::Test {
 protected:
  EnrollmentService()
      : root_(testing::make_temp_dir("enrollment-service")),
        env_({.root = root_}),
        store_(fs::path(root_) / "enrollment" / "enterprise_enrollment.json", &env_) {}
  // The session token and organisation id carry stray whitespace in every call, so trimming is
  // exercised by each test. The service lives only for this call; what tests inspect afterwards
  // stays in client_ and store_.
  std::expected<EnrolledDevice, EnrollmentError> enroll(const std::string& device, bool required = true) {
    return B2bEnrollmentService(client_, store_, {.required = required, .edition_code = "personal"})
        .enroll(device, " session \n", "  org_1 ");
  }
  // Asks the file system directly instead of going through env_, so a failure armed there cannot
  // colour the answer.
  bool saved() const { return fs::exists(store_.path()); }

  // Members are built in declaration order: root_ has to come before env_ and store_, which are
  // made from it, and env_ before store_, which is given its address.
  std::string root_;
  platform::SimEnv env_;
  FileEnrollmentStore store_;
  FakeRegisterClient client_;
};

TEST_F(EnrollmentService, SavesTheRecordOfTheRegisteredDeviceWithTrimmedInputs) {
  auto enrolled = enroll("  " + std::string(kDevice) + "\t");
  ASSERT_TRUE(enrolled.has_value());
  EXPECT_EQ(client_.calls, (std::vector<std::pair<std::string, std::string>>{{kDevice, "session"}}));
  const EnrollmentRecord expected{.device_id = kDevice, .clerk_org_id = "org_1", .edition_code = "personal"};
  EXPECT_EQ(enrolled->record, expected);
  EXPECT_EQ(enrolled->device_token, "org-token");
  // Reading the record back through the store shows that the returned record is also the one on
  // disk.
  EXPECT_EQ(store_.load_enrollment().value(), expected);
}

// Every refusal before or at the endpoint, and a reply for another device,
// leaves no record; the checks before the request send nothing.
TEST_F(EnrollmentService, RefusalsSaveNothing) {
  // Serves both as the client's answer and as the expected error, so an endpoint refusal must come
  // through with its status and code unchanged.
  const EnrollmentError session_refused{.kind = EnrollmentErrorKind::clerk_session_invalid,
                                        .worker_status = 401,
                                        .worker_code = "registration_auth_error"};
  // The "not a uuid" id is one digit short in its last group (11 instead of 12). "hyphen moved"
  // keeps the full 36 characters, so a length check alone would let it pass. The last row differs
  // from kDevice only in letter case: the reply is a success, yet the service turns it into a 502
  // error of its own, after one call.
  struct Row {
    const char* name;
    std::string device;
    bool required;
    std::optional<EnrollmentRegisterResponse> reply;  // none: `session_refused`
    EnrollmentError error;
    std::size_t calls;
  } rows[] = {
      {"blank device id", " \n", true, {}, EnrollmentError::of(EnrollmentErrorKind::missing_device_key), 0},
      {"not a uuid",
       "0a1b2c3d-0000-4000-8000-abcdefabcde",
       true,
       {},
       EnrollmentError::of(EnrollmentErrorKind::invalid_device_key),
       0},
      {"hyphen moved",
       "0a1b2c3d-0000-40008-000-abcdefabcdef",
       true,
       {},
       EnrollmentError::of(EnrollmentErrorKind::invalid_device_key),
       0},
      {"not required",
       kDevice,
       false,
       {},
       EnrollmentError::of(EnrollmentErrorKind::enrollment_not_required),
       0},
      {"endpoint refused", kDevice, true, std::nullopt, session_refused, 1},
      {"another device (case differs)", kDevice, true,
       EnrollmentRegisterResponse{"t", "0A1B2C3D-0000-4000-8000-ABCDEFABCDEF", "x"},
       EnrollmentError{.kind = EnrollmentErrorKind::worker_rejected,
                       .worker_status = 502,
                       .worker_code = "registration_device_mismatch",
                       .worker_action = "restart_enrollment"},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Client and store are shared by all rows, so the calls are reset here. No record is ever
    // removed, which means a file saved by one row would also fail the rows after it.
    client_.calls.clear();
    // Rows that expect no call also get the refusing client. If a check let the request through,
    // both the error and the call count would be wrong.
    client_.answer = row.reply ? std::expected<EnrollmentRegisterResponse, EnrollmentError>(*row.reply)
                               : std::unexpected(session_refused);
    auto enrolled = enroll(row.device, row.required);
    ASSERT_FALSE(enrolled.has_value());
    EXPECT_EQ(enrolled.error(), row.error);
    EXPECT_EQ(client_.calls.size(), row.calls);
    EXPECT_FALSE(saved());
  }
}

TEST_F(EnrollmentService, AFailedSaveIsStorageUnavailable) {
  // Armed before enroll(), while the client keeps its successful default answer, so the error can
  // only come from saving the record.
  env_.fail_next(platform::Op::write, ENOSPC);
  auto enrolled = enroll(kDevice);
  ASSERT_FALSE(enrolled.has_value());
  EXPECT_EQ(enrolled.error(), EnrollmentError::of(EnrollmentErrorKind::storage_unavailable));
  EXPECT_FALSE(saved());
}

// The command's text and report of each failure.
TEST(EnrollmentErrorReport, TextsFlagsAndDetails) {
  // The bracketed part of the text depends on worker_code: a status of 500 alone adds nothing,
  // while the code "odd" without a status prints "status unknown". Restart is set for the session
  // and rejection kinds whatever the action; other kinds need the exact action
  // "restart_enrollment", so a capital R does not count.
  struct Row {
    EnrollmentError error;
    const char* text;
    bool restart;
  } rows[] = {
      {{.kind = EnrollmentErrorKind::clerk_session_invalid,
        .worker_status = 401,
        .worker_code = "registration_auth_error"},
       "Enterprise enrollment failed: clerk_session_invalid (registration_auth_error, status 401)",
       true},
      {{.kind = EnrollmentErrorKind::worker_rejected, .worker_status = 500},
       "Enterprise enrollment failed: worker_rejected",
       true},
      {{.kind = EnrollmentErrorKind::worker_rejected, .worker_code = "odd"},
       "Enterprise enrollment failed: worker_rejected (odd, status unknown)",
       true},
      {EnrollmentError::of(EnrollmentErrorKind::network_unavailable),
       "Enterprise enrollment failed: network_unavailable", false},
      {EnrollmentError::of(EnrollmentErrorKind::storage_unavailable),
       "Enterprise enrollment failed: storage_unavailable", false},
      {EnrollmentError::of(EnrollmentErrorKind::enrollment_not_required),
       "Enterprise enrollment failed: enrollment_not_required", false},
      {{.kind = EnrollmentErrorKind::network_unavailable, .worker_action = "restart_enrollment"},
       "Enterprise enrollment failed: network_unavailable",
       true},
      {{.kind = EnrollmentErrorKind::storage_unavailable, .worker_action = "Restart_enrollment"},
       "Enterprise enrollment failed: storage_unavailable",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.text(), row.text);
    EXPECT_EQ(row.error.restart_enrollment(), row.restart);
  }
  // The envelope's message stays general; the kind, code and status that the text spells out are
  // found only in its details.
  const auto envelope = rows[0].error.envelope().scrubbed();
  EXPECT_EQ(envelope.code, "desktop.enrollment.failed");
  EXPECT_EQ(envelope.message, "Enterprise enrollment failed");
  EXPECT_EQ(envelope.context, "enrollment");
  EXPECT_EQ(envelope.error_class, observability::ErrorClass::operational);
  EXPECT_TRUE(envelope.retryable);
  // Sorted keys, nulls for what is absent, nothing redacted away.
  EXPECT_EQ(envelope.details->dump(),
            R"({"reason":"clerk_session_invalid","restart_enrollment":true,"worker_action":null,)"
            R"("worker_code":"registration_auth_error","worker_status":401})");
}

}  // namespace
}  // namespace taviscor::desktop::enrollment
