#include "taviscor/desktop/enrollment/enrollment.hpp"

#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/desktop/enrollment/service.hpp"
#include "taviscor/platform/random.hpp"

namespace taviscor::desktop::enrollment {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDeviceIdFile = "device_id.txt";
constexpr const char* kEnrollmentFile = "enterprise_enrollment.json";

// The system's text of a failed file operation, as in "No space left on
// device (os error 28)".
std::string io_text(const platform::EnvError& error) {
  return error.detail.empty() ? platform::errno_text(error.code) : error.detail;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

fs::path enrollment_record_path(const fs::path& dir) { return dir / kEnrollmentFile; }

std::expected<fs::path, std::string> enrollment_base_dir(const platform::webview::AppHandle& app) {
  auto data = app.path().app_data_dir();
  if (!data) return std::unexpected("failed to resolve enrollment state dir: " + data.error().message);
  return *data / "enrollment";
}

std::expected<std::string, std::string> load_or_create_device_id(platform::Env& env, const fs::path& dir) {
  const fs::path path = dir / kDeviceIdFile;
  if (env.exists(path)) {
    auto text = env.read_file(path);
    if (!text) return std::unexpected("failed to read desktop device id: " + io_text(text.error()));
    const std::string trimmed = common::trim(*text);
    if (is_hyphenated_uuid(trimmed)) return trimmed;
  }
  if (auto made = env.make_dirs(dir); !made) {
    return std::unexpected("failed to create enrollment state dir: " + io_text(made.error()));
  }
  auto id = platform::new_uuid_v4(env);
  if (!id) return std::unexpected("failed to persist desktop device id: " + io_text(id.error()));
  // Replaced whole or not at all: a full disk keeps the old file.
  if (auto written = env.write_file_atomic(path, *id, 0600); !written) {
    return std::unexpected("failed to persist desktop device id: " + io_text(written.error()));
  }
  return std::move(*id);
}

std::expected<std::optional<EnrollmentRecord>, std::string> FileEnrollmentStore::load_enrollment() const {
  platform::Env& files = platform::env_or_default(env_);
  if (!files.exists(path_)) return std::optional<EnrollmentRecord>();
  auto text = files.read_file(path_);
  if (!text) return std::unexpected("failed to read enrollment token file: " + io_text(text.error()));
  auto parsed = common::parse_strict_json(*text);
  if (!parsed) return std::unexpected("failed to parse enrollment token file: " + parsed.error().message);
  if (!parsed->is_object())
    return std::unexpected(std::string("failed to parse enrollment token file: not an object"));
  EnrollmentRecord record;
  for (auto [key, field] :
       {std::pair{"device_id", &record.device_id}, std::pair{"clerk_org_id", &record.clerk_org_id},
        std::pair{"edition_code", &record.edition_code}}) {
    auto found = parsed->find(key);
    if (found == parsed->end()) {
      return std::unexpected(std::string("failed to parse enrollment token file: missing field `") + key +
                             "`");
    }
    if (!found->is_string()) {
      return std::unexpected(std::string("failed to parse enrollment token file: field `") + key +
                             "` is not a string");
    }
    *field = found->get<std::string>();
  }
  return std::optional<EnrollmentRecord>(std::move(record));
}

std::expected<void, EnrollmentError> FileEnrollmentStore::save_enrollment(
    const EnrollmentRecord& record) const {
  platform::Env& files = platform::env_or_default(env_);
  const auto unavailable = std::unexpected(EnrollmentError::of(EnrollmentErrorKind::storage_unavailable));
  if (auto made = files.make_dirs(path_.parent_path()); !made) return unavailable;
  nlohmann::ordered_json doc;
  doc["device_id"] = record.device_id;
  doc["clerk_org_id"] = record.clerk_org_id;
  doc["edition_code"] = record.edition_code;
  // Replaced whole or not at all: a full disk keeps the old record.
  if (auto written = files.write_file_atomic(
          path_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
      !written) {
    return unavailable;
  }
  return {};
}

EnrollmentStatusView enrollment_status_of(const EnrollmentSettings& settings, const std::string& device_id,
                                          const std::optional<EnrollmentRecord>& record) {
  const bool in_force =
      record && record->device_id == device_id && record->edition_code == settings.edition_code;
  return EnrollmentStatusView::from_state(settings.required, settings.edition_code, device_id,
                                          in_force ? record : std::nullopt, std::nullopt);
}

std::expected<EnrollmentStatusView, std::string> enrollment_status_in(platform::Env& env, const fs::path& dir,
                                                                      const EnrollmentSettings& settings) {
  auto device_id = load_or_create_device_id(env, dir);
  if (!device_id) return std::unexpected(device_id.error());
  auto record = FileEnrollmentStore(enrollment_record_path(dir), &env).load_enrollment();
  if (!record) return std::unexpected(record.error());
  return enrollment_status_of(settings, *device_id, *record);
}

std::expected<EnrollmentStatusView, std::string> current_enrollment_status(
    platform::Env& env, const platform::webview::AppHandle& app, const EnrollmentSettings& settings) {
  auto dir = enrollment_base_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return enrollment_status_in(env, *dir, settings);
}

}  // namespace taviscor::desktop::enrollment
