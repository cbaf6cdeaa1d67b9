#include "taviscor/desktop/enrollment/enrollment.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "taviscor/platform/sim_env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::enrollment {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::read_file;

class EnrollmentFiles : public ::testing::Test {
 protected:
  EnrollmentFiles() : root_(make_temp_dir("enrollment")), env_({.root = root_}) {}
  std::string root_;
  platform::SimEnv env_;
};

TEST_F(EnrollmentFiles, DeviceIdIsKeptWhenValidAndReplacedOtherwise) {
  const fs::path dir = fs::path(root_) / "enrollment-test";
  fs::create_directories(dir);
  const std::string upper = "  0A1B2C3D-0000-4000-8000-ABCDEFABCDEF\n";
  std::ofstream(dir / "device_id.txt") << upper;
  auto kept = load_or_create_device_id(env_, dir);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "0A1B2C3D-0000-4000-8000-ABCDEFABCDEF");
  EXPECT_EQ(read_file((dir / "device_id.txt").string()), upper) << "not rewritten";
  for (const char* bad : {"", "0a1b2c3d-0000-40008000-abcdefabcdef1", "0a1b2c3d00004000800abcdefabcdef0"}) {
    SCOPED_TRACE(bad);
    std::ofstream(dir / "device_id.txt", std::ios::trunc) << bad;
    auto fresh = load_or_create_device_id(env_, dir);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->size(), 36u);
    EXPECT_EQ((*fresh)[14], '4');
    EXPECT_EQ(read_file((dir / "device_id.txt").string()), *fresh);
  }
}

TEST_F(EnrollmentFiles, EnrollmentRecordRoundTripAndParseErrors) {
  const FileEnrollmentStore store(fs::path(root_) / "e" / "enterprise_enrollment.json", &env_);
  EXPECT_EQ(store.load_enrollment().value(), std::nullopt);
  const EnrollmentRecord record{.device_id = "d", .clerk_org_id = "org", .edition_code = "personal"};
  ASSERT_TRUE(store.save_enrollment(record).has_value());
  const std::string text = read_file(store.path().string());
  EXPECT_EQ(text.rfind("{\n  \"device_id\"", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(store.load_enrollment().value(), record);
  for (const char* bad :
       {"{}", "{\"device_id\": 1, \"clerk_org_id\": \"o\", \"edition_code\": \"e\"}", "nope",
        "{\"device_id\":\"a\",\"device_id\":\"b\",\"clerk_org_id\":\"o\",\"edition_code\":\"e\"}"}) {
    SCOPED_TRACE(bad);
    std::ofstream(store.path(), std::ios::trunc) << bad;
    auto loaded = store.load_enrollment();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().rfind("failed to parse enrollment token file: ", 0), 0u);
  }
  const auto required = EnrollmentStatusView::from_state(true, "personal", "dev", std::nullopt, std::nullopt);
  EXPECT_EQ(required.status, "needs_sign_in");
  EXPECT_EQ(required.to_json().dump(),
            R"({"required":true,"enrolled":false,"status":"needs_sign_in","device_id":"dev",)"
            R"("clerk_org_id":null,"edition_code":"personal","message":null})");
  EXPECT_EQ(EnrollmentStatusView::from_state(false, "personal", "dev", record, std::nullopt).status,
            "not_required");
}

// The start-up announced a record of another edition as enrolled, while the
// status command counted a record of another device (a device id file that
// was lost and made anew) as enrolled: the two disagreed after a restart.
// One rule now decides for both, and for the enrollment command's event.
TEST_F(EnrollmentFiles, OneStatusCountsOnlyARecordOfThisDeviceAndEdition) {
  const fs::path dir = fs::path(root_) / "status";
  const EnrollmentSettings required{.required = true, .edition_code = "personal"};
  const std::string device = load_or_create_device_id(env_, dir).value();
  const FileEnrollmentStore store(enrollment_record_path(dir), &env_);
  struct Case {
    const char* what;
    EnrollmentSettings settings;
    std::optional<EnrollmentRecord> record;
    const char* status;
  };
  const std::string other = "0a1b2c3d-0000-4000-8000-abcdefabcdef";
  const Case cases[] = {
      {"this device and edition", required, EnrollmentRecord{device, "org", "personal"}, "enrolled"},
      {"another device", required, EnrollmentRecord{other, "org", "personal"}, "needs_sign_in"},
      {"another edition", required, EnrollmentRecord{device, "org", "enterprise"}, "needs_sign_in"},
      {"no record", required, std::nullopt, "needs_sign_in"},
      {"not required", EnrollmentSettings{}, EnrollmentRecord{device, "org", "personal"}, "not_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    fs::remove(store.path(), ignored);
    if (c.record) ASSERT_TRUE(store.save_enrollment(*c.record).has_value());
    auto read = enrollment_status_in(env_, dir, c.settings);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->status, c.status);
    EXPECT_EQ(read->device_id, device);
    EXPECT_EQ(read->clerk_org_id.has_value(), std::string(c.status) == "enrolled");
    // What the enrollment command announces of a record is what is read back.
    EXPECT_EQ(enrollment_status_of(c.settings, device, c.record).to_json(), read->to_json());
  }
}

// A full disk or a failed rename while either file is written is reported
// as the step's failure and leaves the file that was there.
TEST_F(EnrollmentFiles, AFailedWriteKeepsTheOldFile) {
  const fs::path dir = fs::path(root_) / "full";
  fs::create_directories(dir);
  const FileEnrollmentStore store(dir / "enterprise_enrollment.json", &env_);
  const EnrollmentRecord before{.device_id = "d", .clerk_org_id = "org", .edition_code = "personal"};
  ASSERT_TRUE(store.save_enrollment(before).has_value());
  const std::string saved = read_file(store.path().string());
  std::ofstream(dir / "device_id.txt") << "not a uuid";
  for (const auto& [op, error] :
       {std::pair{platform::Op::write, ENOSPC}, std::pair{platform::Op::rename, EIO}}) {
    SCOPED_TRACE(std::string(platform::op_text(op)));
    env_.fail_next(op, error);
    auto failed =
        store.save_enrollment({.device_id = "e", .clerk_org_id = "other", .edition_code = "personal"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), EnrollmentError::of(EnrollmentErrorKind::storage_unavailable));
    EXPECT_EQ(read_file(store.path().string()), saved);
    EXPECT_EQ(store.load_enrollment().value(), before);

    env_.fail_next(op, error);
    auto id = load_or_create_device_id(env_, dir);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), "failed to persist desktop device id: " + platform::errno_text(error));
    EXPECT_EQ(read_file((dir / "device_id.txt").string()), "not a uuid");
  }
  EXPECT_EQ(env_.list_dir(dir).value(),
            (std::vector<std::string>{"device_id.txt", "enterprise_enrollment.json"}));
}

}  // namespace
}  // namespace taviscor::desktop::enrollment
