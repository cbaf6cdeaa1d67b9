#pragma once

// The device id and the stored enterprise enrollment of this installation,
// and the enrollment status the windows are shown.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/enrollment/status.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop::enrollment {

// The folder "enrollment" in the application data directory (not created).
[[nodiscard]] std::expected<std::filesystem::path, std::string> enrollment_base_dir(
    const platform::webview::AppHandle& app);

// The id in "device_id.txt" when it is a hyphenated UUID (kept as written,
// trimmed); otherwise a new lower-case version 4 UUID written there (mode
// 0600, replacing the file whole or not at all).
[[nodiscard]] std::expected<std::string, std::string> load_or_create_device_id(
    platform::Env& env, const std::filesystem::path& dir);

// Where a successful enrollment is kept.
class EnrollmentStore {
 public:
  virtual ~EnrollmentStore() = default;
  // Fails with the error kind "storage_unavailable" (no status, code or
  // action).
  [[nodiscard]] virtual std::expected<void, EnrollmentError> save_enrollment(
      const EnrollmentRecord& record) const = 0;
};

// "enterprise_enrollment.json": pretty-printed with two-space indentation,
// no line end after the brace, replaced whole or not at all (mode 0600).
class FileEnrollmentStore final : public EnrollmentStore {
 public:
  // `env` nullptr: the real system.
  explicit FileEnrollmentStore(std::filesystem::path path, platform::Env* env = nullptr)
      : path_(std::move(path)), env_(env) {}
  const std::filesystem::path& path() const { return path_; }
  // No record when the file is missing.
  [[nodiscard]] std::expected<std::optional<EnrollmentRecord>, std::string> load_enrollment() const;
  [[nodiscard]] std::expected<void, EnrollmentError> save_enrollment(
      const EnrollmentRecord& record) const override;

 private:
  std::filesystem::path path_;
  platform::Env* env_;
};

// "enterprise_enrollment.json" in the enrollment folder `dir`.
[[nodiscard]] std::filesystem::path enrollment_record_path(const std::filesystem::path& dir);

// The one status every part reports: the start-up's "enrollment:state",
// the enrollment command's, the status command's and the bootstrap
// status's. A stored record is in force only when it was saved for this
// device (its device_id is `device_id`, the id in "device_id.txt") and
// for the application's edition; any other record counts as absent, so a
// replaced device id or another edition asks for a new enrollment.
[[nodiscard]] EnrollmentStatusView enrollment_status_of(const EnrollmentSettings& settings,
                                                        const std::string& device_id,
                                                        const std::optional<EnrollmentRecord>& record);

// The status computed afresh from the two files in the enrollment folder
// `dir` (the device id is created on first use); the first failure's text.
[[nodiscard]] std::expected<EnrollmentStatusView, std::string> enrollment_status_in(
    platform::Env& env, const std::filesystem::path& dir, const EnrollmentSettings& settings);

// The same in this application's enrollment folder.
[[nodiscard]] std::expected<EnrollmentStatusView, std::string> current_enrollment_status(
    platform::Env& env, const platform::webview::AppHandle& app, const EnrollmentSettings& settings);

}  // namespace taviscor::desktop::enrollment
