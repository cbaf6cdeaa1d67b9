#include "taviscor/desktop/config/modes.hpp"

#include <utility>

#include "taviscor/common/named_values.hpp"

namespace taviscor::desktop::config {

std::string_view setting_key_name(SettingKey key) {
  switch (key) {
    case SettingKey::detection_mode:
      return "detection_mode";
    case SettingKey::proxy_mode:
      return "proxy_mode";
    case SettingKey::pi_detection_active:
      return "pi_detection_active";
    case SettingKey::pii_detection_active:
      return "pii_detection_active";
    case SettingKey::agent_mode_enabled:
      return "agent_mode_enabled";
    case SettingKey::post_hoc_analysis_active:
      return "post_hoc_analysis_active";
    case SettingKey::telemetry_enabled:
      return "telemetry_enabled";
  }
  std::unreachable();
}

std::optional<SettingKey> parse_setting_key(std::string_view text) {
  return common::value_named(kSettingKeys, text, setting_key_name);
}

bool is_switch(SettingKey key) { return key != SettingKey::detection_mode && key != SettingKey::proxy_mode; }

std::string_view detection_mode_name(DetectionMode mode) {
  switch (mode) {
    case DetectionMode::protect:
      return "protect";
    case DetectionMode::monitor:
      return "monitor";
  }
  std::unreachable();
}

std::string_view proxy_mode_name(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::extension:
      return "extension";
    case ProxyMode::regular:
      return "regular";
  }
  std::unreachable();
}

DesktopResult<DetectionMode> parse_detection_mode(std::string_view text) {
  if (auto mode = common::value_named(kDetectionModes, text, detection_mode_name)) return *mode;
  return std::unexpected(
      DesktopError::invalid_input(common::unknown_name(text, kDetectionModes, detection_mode_name)));
}

DesktopResult<ProxyMode> parse_proxy_mode(std::string_view text) {
  if (auto mode = common::value_named(kProxyModes, text, proxy_mode_name)) return *mode;
  return std::unexpected(
      DesktopError::invalid_input(common::unknown_name(text, kProxyModes, proxy_mode_name)));
}

}  // namespace taviscor::desktop::config
