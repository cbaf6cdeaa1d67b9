#pragma once

// The settings commands: read the whole configuration, change one setting.
//
//   auto answer = save_setting(app, call, {&config, store, &proxy, &runtime});   // JSON null or the error text

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

struct StoreState;
struct ProxyState;

// What changing a setting touches.
struct SettingsServices {
  ConfigState* config = nullptr;
  const StoreState* store = nullptr;      // null before the store is open
  const ProxyState* proxy = nullptr;      // whose engine a detection setting reconciles
  runtime::Runtime* runtime = nullptr;    // waited on for that
};

// The record as JSON, keys in field order.
[[nodiscard]] nlohmann::ordered_json app_config_json(const AppConfig& config);

// The whole configuration record.
[[nodiscard]] CommandAnswer get_settings(const ConfigState& config, const platform::webview::CommandCall& call);

// {key, value}: checks the value against the key's allowed values, changes
// the record, stores the row and, for a detection setting, brings the engine
// in line (waiting on the runtime). A key that is not a setting, or a value
// outside the key's allowed values, changes and stores nothing.
[[nodiscard]] CommandAnswer save_setting(const platform::webview::AppHandle& app,
                                         const platform::webview::CommandCall& call,
                                         const SettingsServices& services);

}  // namespace taviscor::desktop
