#pragma once

// The application configuration record and its managed state.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/config/error.hpp"
#include "taviscor/desktop/config/modes.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/locked_value.hpp"
#include "taviscor/store/models.hpp"

namespace taviscor::desktop::store_state {
struct StoreState;
}  // namespace taviscor::desktop::store_state

namespace taviscor::desktop::config {

struct AppConfig {
  DetectionMode detection_mode = DetectionMode::protect;
  ProxyMode proxy_mode = ProxyMode::extension;
  bool pi_detection_active = true;
  bool pii_detection_active = true;
  bool agent_mode_enabled = false;
  bool post_hoc_analysis_active = false;
  bool telemetry_enabled = true;

  static AppConfig defaults() { return AppConfig{}; }
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The configuration behind a reader-writer lock. Readers copy what they need
// and let go; writers replace the whole record or change it in place.
class ConfigState : public runtime::LockedValue<AppConfig> {
 public:
  explicit ConfigState(AppConfig config = AppConfig::defaults()) : LockedValue(std::move(config)) {}
};

// The field of a switch (`is_switch(key)`); REQUIRES: the key is a switch.
[[nodiscard]] bool& switch_field(AppConfig& config, SettingKey key);

// Lays settings rows over `config` in the order given: the seven keys with a
// value of the right JSON kind change their field; anything else is skipped.
// A mode row whose string names no mode leaves its field and is refused: the
// result holds one invalid-input error per refused row, naming the key and
// the text ("setting detection_mode: unknown variant `x`, expected ...").
[[nodiscard]] std::vector<DesktopError> apply_settings_rows(AppConfig& config,
                                                            const std::vector<store::SettingRow>& rows);

// The defaults with every settings row laid over them in ascending key
// order; the defaults when the store is not open (null) or the query fails.
// Each refused row leaves an ERROR line. Blocks: run it on the blocking pool.
[[nodiscard]] AppConfig load_app_config(const store_state::StoreState* store);

}  // namespace taviscor::desktop::config
