#include "taviscor/desktop/data_service/settings_commands.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/store/repos/settings.hpp"

namespace taviscor::desktop::data_service {
namespace {

using platform::webview::AppHandle;
using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;

// The value a valid `value` gives `key`, laid on `config`; else the text the
// page gets, with nothing changed.
std::expected<void, std::string> apply_value(config::AppConfig& config, config::SettingKey key,
                                             const nlohmann::json& value) {
  const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
  if (key == config::SettingKey::proxy_mode) {
    auto mode = text ? config::parse_proxy_mode(*text)
                     : std::unexpected(config::DesktopError::invalid_input("not a string"));
    if (!mode) return std::unexpected(std::string("proxy_mode must be either 'extension' or 'regular'"));
    config.proxy_mode = *mode;
    return {};
  }
  if (key == config::SettingKey::detection_mode) {
    auto mode = text ? config::parse_detection_mode(*text)
                     : std::unexpected(config::DesktopError::invalid_input("not a string"));
    if (!mode) return std::unexpected(std::string("detection_mode must be either 'protect' or 'monitor'"));
    config.detection_mode = *mode;
    return {};
  }
  if (!value.is_boolean())
    return std::unexpected(std::string(config::setting_key_name(key)) + " must be a boolean");
  config::switch_field(config, key) = value.get<bool>();
  return {};
}

}  // namespace

Json app_config_json(const config::AppConfig& config) {
  return Json{{"detection_mode", config::detection_mode_name(config.detection_mode)},
              {"proxy_mode", config::proxy_mode_name(config.proxy_mode)},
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
  if (store == nullptr) return std::unexpected(std::string("state not managed: store_state::StoreState"));

  const auto setting = config::parse_setting_key(*key);
  if (!setting) return std::unexpected("Unknown setting key: " + *key);
  // A refused value changes nothing in the record and is not stored.
  std::expected<void, std::string> applied;
  const config::AppConfig updated =
      config->update([&](config::AppConfig& record) { applied = apply_value(record, *setting, *value); });
  if (!applied) return std::unexpected(std::move(applied).error());

  const std::int64_t now = platform::unix_millis(platform::system_clock().now());
  if (auto written =
          store::SettingsRepo(store->store).upsert({.key = *key, .value = *value, .updated_at = now});
      !written) {
    return std::unexpected(std::string(written.error().message()));
  }

  if (services.reconcile) {
    auto reconciled = services.reconcile(*setting, updated);
    if (!reconciled) return std::unexpected(std::move(reconciled).error().text);
  }
  return Json(nullptr);
}

}  // namespace taviscor::desktop::data_service
