#pragma once

// The fixed sets of the configuration: its setting keys, how detected
// content is handled and how traffic reaches the proxy. Each travels as its name (the settings
// table's JSON strings, the page's arguments, a release's settings, the
// helper's commands) and is read back here, once, where it comes in.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "taviscor/desktop/config/error.hpp"

namespace taviscor::desktop::config {

// "protect": analyse and enforce; "monitor": record only.
enum class DetectionMode : std::uint8_t { protect = 0, monitor = 1 };
inline constexpr std::array kDetectionModes{DetectionMode::protect, DetectionMode::monitor};

// "extension": the transparent proxy through the extension host app;
// "regular": the system's web proxy settings.
enum class ProxyMode : std::uint8_t { extension = 0, regular = 1 };
inline constexpr std::array kProxyModes{ProxyMode::extension, ProxyMode::regular};

// The keys of the settings table that the configuration record holds, in
// the record's field order. The table holds other keys too (the onboarding
// flag, older switches): they are not settings of this record.
enum class SettingKey : std::uint8_t {
  detection_mode = 0,
  proxy_mode = 1,
  pi_detection_active = 2,
  pii_detection_active = 3,
  agent_mode_enabled = 4,
  post_hoc_analysis_active = 5,
  telemetry_enabled = 6,
};
inline constexpr std::array kSettingKeys{
    SettingKey::detection_mode,       SettingKey::proxy_mode,         SettingKey::pi_detection_active,
    SettingKey::pii_detection_active, SettingKey::agent_mode_enabled, SettingKey::post_hoc_analysis_active,
    SettingKey::telemetry_enabled};

[[nodiscard]] std::string_view setting_key_name(SettingKey key);
// The key an exact name gives; none for another key of the table or any
// other text (the command's refusal text is its own: "Unknown setting key: ").
[[nodiscard]] std::optional<SettingKey> parse_setting_key(std::string_view text);
// The switches: the keys whose value is a JSON boolean.
[[nodiscard]] bool is_switch(SettingKey key);

[[nodiscard]] std::string_view detection_mode_name(DetectionMode mode);
[[nodiscard]] std::string_view proxy_mode_name(ProxyMode mode);

// The mode an exact name (case-sensitive, untrimmed) gives; any other text,
// the empty one included, is refused as invalid input with "unknown variant
// `TEXT`, expected `protect` or `monitor`" (`extension` or `regular`).
[[nodiscard]] DesktopResult<DetectionMode> parse_detection_mode(std::string_view text);
[[nodiscard]] DesktopResult<ProxyMode> parse_proxy_mode(std::string_view text);

}  // namespace taviscor::desktop::config
