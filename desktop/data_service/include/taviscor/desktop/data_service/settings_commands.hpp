#pragma once

// The settings commands: read the whole configuration, change one setting.
//
//   auto answer = save_setting(app, call, {&config, store, reconcile});   // JSON null or the error text

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/config/error.hpp"
#include "taviscor/desktop/config/modes.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop::store_state {
struct StoreState;
}  // namespace taviscor::desktop::store_state

namespace taviscor::desktop::data_service {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;
// An answer that is the store's JSON text, handed to the page as it is.
using TextAnswer = std::expected<platform::webview::JsonText, std::string>;

// Brings the detection engine in line after `key` was stored with the record
// `updated` (the shell hands over the pipeline host's reconcile, which acts
// only on the detection settings); the error text is the command's. Blocks.
using SettingReconcile =
    std::function<config::DesktopResult<void>(config::SettingKey key, const config::AppConfig& updated)>;

// What changing a setting touches.
struct SettingsServices {
  config::ConfigState* config = nullptr;
  const store_state::StoreState* store = nullptr;  // null before the store is open
  SettingReconcile reconcile;                      // empty: nothing to bring in line
};

// The record as JSON, keys in field order.
[[nodiscard]] nlohmann::ordered_json app_config_json(const config::AppConfig& config);

// The whole configuration record.
[[nodiscard]] CommandAnswer get_settings(const config::ConfigState& config,
                                         const platform::webview::CommandCall& call);

// {key, value}: checks the value against the key's allowed values, changes
// the record, stores the row and then has `reconcile` bring the engine in
// line. A key that is not a setting, or a value
// outside the key's allowed values, changes and stores nothing.
[[nodiscard]] CommandAnswer save_setting(const platform::webview::AppHandle& app,
                                         const platform::webview::CommandCall& call,
                                         const SettingsServices& services);

}  // namespace taviscor::desktop::data_service
