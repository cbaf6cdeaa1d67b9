#pragma once

// The settings commands: read the whole configuration, change one setting.
//
//   auto answer = save_setting(app, call, runtime);   // JSON null or the error text

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

// The record as JSON, keys in field order.
[[nodiscard]] nlohmann::ordered_json app_config_json(const AppConfig& config);

// The whole configuration record.
[[nodiscard]] CommandAnswer get_settings(const platform::webview::AppHandle& app,
                                         const platform::webview::CommandCall& call);

// {key, value}: checks the value against the key's allowed values, changes
// the record, stores the row and, for a detection setting, brings the engine
// in line (waiting on `runtime`). A key that is not a setting, or a value
// outside the key's allowed values, changes and stores nothing.
[[nodiscard]] CommandAnswer save_setting(const platform::webview::AppHandle& app,
                                         const platform::webview::CommandCall& call, runtime::Runtime& runtime);

}  // namespace taviscor::desktop
