#include "taviscor/desktop/config/app_config.hpp"

#include <vector>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/repos/settings.hpp"

namespace taviscor::desktop::config {
namespace {

// The mode a stored JSON string names; other JSON kinds leave the field
// without a word, as for the switches.
template <class Mode, class Parse>
void apply_mode_row(Mode& field, const store::SettingRow& row, const nlohmann::json& value, Parse parse,
                    std::vector<DesktopError>& refused) {
  if (!value.is_string()) return;
  auto mode = parse(value.get_ref<const std::string&>());
  if (!mode) {
    refused.push_back(DesktopError::invalid_input("setting " + row.key + ": " + mode.error().text));
    return;
  }
  field = *mode;
}

}  // namespace

bool& switch_field(AppConfig& config, SettingKey key) {
  switch (key) {
    case SettingKey::pi_detection_active:
      return config.pi_detection_active;
    case SettingKey::pii_detection_active:
      return config.pii_detection_active;
    case SettingKey::agent_mode_enabled:
      return config.agent_mode_enabled;
    case SettingKey::post_hoc_analysis_active:
      return config.post_hoc_analysis_active;
    case SettingKey::telemetry_enabled:
      return config.telemetry_enabled;
    case SettingKey::detection_mode:
    case SettingKey::proxy_mode:
      break;
  }
  std::unreachable();
}

std::vector<DesktopError> apply_settings_rows(AppConfig& config, const std::vector<store::SettingRow>& rows) {
  std::vector<DesktopError> refused;
  for (const store::SettingRow& row : rows) {
    const auto key = parse_setting_key(row.key);
    if (!key) continue;
    auto value = common::parse_strict_json(row.value);
    if (!value) continue;
    if (*key == SettingKey::proxy_mode) {
      apply_mode_row(config.proxy_mode, row, *value, parse_proxy_mode, refused);
    } else if (*key == SettingKey::detection_mode) {
      apply_mode_row(config.detection_mode, row, *value, parse_detection_mode, refused);
    } else if (value->is_boolean()) {
      switch_field(config, *key) = value->get<bool>();
    }
  }
  return refused;
}

AppConfig load_app_config(const store_state::StoreState* store) {
  AppConfig config = AppConfig::defaults();
  if (store == nullptr) return config;
  auto rows = store::SettingsRepo(store->store).list();
  if (!rows) return config;
  for (const DesktopError& refused : apply_settings_rows(config, *rows)) {
    observability::log_error("[Settings] A stored setting is refused and left at its value: " + refused.text);
  }
  return config;
}

}  // namespace taviscor::desktop::config
