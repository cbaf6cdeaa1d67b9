#pragma once

// The delivery bridge's managed states and the operations of it that the
// shell calls. The delivery bootstrap itself is not built yet: starting it
// logs one line.
//
// The other headers of this folder: `host.hpp` (what the shell hands the
// bridge), `paths.hpp` (the active component layout), `source.hpp` (the
// delivery source and the engine set-up), `host_actions.hpp` (the engine's
// host interfaces on the Mac), `runtime_state.hpp` (publication of delivered
// paths and step reports) and `onboarding.hpp` (the onboarding commands).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/delivery/state.hpp"
#include "taviscor/observability/crash_reporting.hpp"
#include "taviscor/runtime/sync.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

using delivery::ActivePaths;

// The active paths of the delivered release, once known.
class DeliveryRuntimeState : public runtime::LockedValue<std::optional<ActivePaths>> {};

enum class InstallerDecision { install, dismiss };

struct InstallerPrompt {
  std::string release_id;
  bool dismissible = true;
};

struct DeliveryConfirmState {
  DeliveryConfirmState() = default;
  DeliveryConfirmState(DeliveryConfirmState&&) noexcept {}

  std::mutex decision_mutex;
  std::shared_ptr<runtime::OneShot<InstallerDecision>> pending_decision;  // GUARDED_BY(decision_mutex)
  std::mutex prompt_mutex;
  std::optional<InstallerPrompt> prompt;                                  // GUARDED_BY(prompt_mutex)
  std::set<std::string> dismissed_releases;                              // GUARDED_BY(prompt_mutex)
  std::mutex payload_mutex;
  std::optional<nlohmann::json> payload;                                  // GUARDED_BY(payload_mutex)

  // Remembers a dismissible prompt's release as dismissed, forgets the
  // prompt and answers the pending decision with dismiss.
  void dismiss();
};

struct DeliveryStartupState {
  DeliveryStartupState() = default;
  DeliveryStartupState(DeliveryStartupState&&) noexcept {}
  std::atomic<bool> started{false};
};

std::optional<ActivePaths> current_active_paths(const DeliveryRuntimeState& state);

// Starts the start-up delivery task at most once per process (`state`
// remembers the start).
void spawn_delivery_bootstrap_once(const platform::webview::AppHandle& app, DeliveryStartupState& state,
                                   std::shared_ptr<observability::Observability> observability);

// Shows (creating when missing) the installer window, on top and focused.
[[nodiscard]] std::expected<platform::webview::Window, std::string> present_installer_window(
    const platform::webview::AppHandle& app);
void close_installer_window(const platform::webview::AppHandle& app);

inline constexpr const char* kInstallerWindowLabel = "delivery-installer";

}  // namespace taviscor::desktop
