#pragma once

// The device id and the stored enterprise enrollment of this installation,
// and the enrollment status the windows are shown.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

// Build settings: whether this installation must enroll, and its edition.
bool enrollment_required();
std::string application_edition_code();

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

  static EnrollmentStatusView from_state(bool required, const std::string& edition_code, const std::string& device_id,
                                         const std::optional<EnrollmentRecord>& record,
                                         std::optional<std::string> message);
  // Keys in order: required, enrolled, status, device_id, clerk_org_id,
  // edition_code, message.
  nlohmann::ordered_json to_json() const;
};

// The folder "enrollment" in the application data directory (not created).
[[nodiscard]] std::expected<std::filesystem::path, std::string> enrollment_base_dir(
    const platform::webview::AppHandle& app);

// The id in "device_id.txt" when it is a hyphenated UUID (kept as written,
// trimmed); otherwise a new lower-case version 4 UUID written there (mode
// 0600, replacing the file whole or not at all).
[[nodiscard]] std::expected<std::string, std::string> load_or_create_device_id(platform::Env& env,
                                                                               const std::filesystem::path& dir);

struct FileEnrollmentStore {
  std::filesystem::path path;     // "enterprise_enrollment.json"
  platform::Env* env = nullptr;  // nullptr: the real system
  // Saving replaces the file whole or not at all (mode 0600).
  // No record when the file is missing.
  [[nodiscard]] std::expected<std::optional<EnrollmentRecord>, std::string> load_enrollment() const;
  // Pretty-printed with two-space indentation, no line end after the brace.
  [[nodiscard]] std::expected<void, std::string> save_enrollment(const EnrollmentRecord& record) const;
};

// The status computed afresh from the two files.
[[nodiscard]] std::expected<EnrollmentStatusView, std::string> current_enrollment_status(
    platform::Env& env, const platform::webview::AppHandle& app);

}  // namespace taviscor::desktop
