#include "taviscor/desktop/data_service/settings_commands.hpp"

#include <optional>
#include <string_view>

#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/store/repos/settings.hpp"

namespace taviscor::desktop::data_service {
namespace {

using platform::webview::AppHandle;
using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;

bool is_boolean_key(std::string_view key) {
  return key == "pi_detection_active" || key == "pii_detection_active" || key == "agent_mode_enabled" ||
         key == "post_hoc_analysis_active" || key == "telemetry_enabled";
}

// Nothing when `value` is allowed for `key`, else the text the page gets.
std::optional<std::string> value_error(std::string_view key, const nlohmann::json& value) {
  if (key == "proxy_mode") {
    if (value.is_string() && (value == "regular" || value == "extension")) return std::nullopt;
    return "proxy_mode must be either 'extension' or 'regular'";
  }
  if (key == "detection_mode") {
    if (value.is_string() && (value == "protect" || value == "monitor")) return std::nullopt;
    return "detection_mode must be either 'protect' or 'monitor'";
  }
  if (is_boolean_key(key)) {
    if (value.is_boolean()) return std::nullopt;
    return std::string(key) + " must be a boolean";
  }
  return "Unknown setting key: " + std::string(key);
}

void apply_value(config::AppConfig& config, std::string_view key, const nlohmann::json& value) {
  if (key == "proxy_mode")
    config.proxy_mode = value.get<std::string>();
  else if (key == "detection_mode")
    config.detection_mode = value.get<std::string>();
  else if (key == "pi_detection_active")
    config.pi_detection_active = value.get<bool>();
  else if (key == "pii_detection_active")
    config.pii_detection_active = value.get<bool>();
  else if (key == "agent_mode_enabled")
    config.agent_mode_enabled = value.get<bool>();
  else if (key == "post_hoc_analysis_active")
    config.post_hoc_analysis_active = value.get<bool>();
  else if (key == "telemetry_enabled")
    config.telemetry_enabled = value.get<bool>();
}

}  // namespace

Json app_config_json(const config::AppConfig& config) {
  return Json{{"detection_mode", config.detection_mode},
              {"proxy_mode", config.proxy_mode},
              {"pi_detection_active", config.pi_detection_active},
              {"pii_detection_active", config.pii_detection_active},
              {"agent_mode_enabled", config.agent_mode_enabled},
              {"post_hoc_analysis_active", config.post_hoc_analysis_active},
              {"telemetry_enabled", config.telemetry_enabled}};
}

CommandAnswer get_settings(const config::ConfigState& config, const CommandCall&) {
  return app_config_json(config.get());
}

CommandAnswer save_setting(const AppHandle&, const CommandCall& call, const SettingsServices& services) {
  auto key = platform::webview::required_string_arg(call, "key");
  if (!key) return std::unexpected(key.error().message);
  auto value = platform::webview::required_arg(call, "value", platform::webview::ArgType::any);
  if (!value) return std::unexpected(value.error().message);
  config::ConfigState* config = services.config;
  const store_state::StoreState* store = services.store;
  if (store == nullptr) return std::unexpected(std::string("state not managed: StoreState"));

  // Checked before anything changes: a refused value is neither kept nor stored.
  if (auto refused = value_error(*key, *value)) return std::unexpected(std::move(*refused));
  const config::AppConfig updated =
      config->update([&](config::AppConfig& record) { apply_value(record, *key, *value); });

  const std::int64_t now = platform::unix_millis(platform::system_clock().now());
  if (auto written =
          store::SettingsRepo(store->store).upsert({.key = *key, .value = *value, .updated_at = now});
      !written) {
    return std::unexpected(std::string(written.error().message()));
  }

  if (services.reconcile) {
    auto reconciled = services.reconcile(*key, updated);
    if (!reconciled) return std::unexpected(std::move(reconciled).error());
  }
  return Json(nullptr);
}

}  // namespace taviscor::desktop::data_service
