#include "taviscor/desktop/config/app_config.hpp"

#include <vector>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/repos/settings.hpp"

namespace taviscor::desktop::config {
void apply_settings_rows(AppConfig& config, const std::vector<store::SettingRow>& rows) {
  for (const store::SettingRow& row : rows) {
    auto value = common::parse_strict_json(row.value);
    if (!value) continue;
    if (row.key == "proxy_mode") {
      if (value->is_string() && (*value == "regular" || *value == "extension")) config.proxy_mode = *value;
    } else if (row.key == "detection_mode") {
      if (value->is_string()) config.detection_mode = *value;
    } else if (value->is_boolean()) {
      const bool flag = value->get<bool>();
      if (row.key == "pi_detection_active")
        config.pi_detection_active = flag;
      else if (row.key == "pii_detection_active")
        config.pii_detection_active = flag;
      else if (row.key == "agent_mode_enabled")
        config.agent_mode_enabled = flag;
      else if (row.key == "post_hoc_analysis_active")
        config.post_hoc_analysis_active = flag;
      else if (row.key == "telemetry_enabled")
        config.telemetry_enabled = flag;
    }
  }
}

AppConfig load_app_config(const store_state::StoreState* store) {
  AppConfig config = AppConfig::defaults();
  if (store == nullptr) return config;
  auto rows = store::SettingsRepo(store->store).list();
  if (rows) apply_settings_rows(config, *rows);
  return config;
}

}  // namespace taviscor::desktop::config
