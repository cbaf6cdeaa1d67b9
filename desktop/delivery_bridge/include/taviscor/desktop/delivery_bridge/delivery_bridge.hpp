#pragma once

// The delivery bridge's managed states and the installer window operations
// the shell calls.
//
// The other headers of this folder: `host.hpp` (what the shell hands the
// bridge), `paths.hpp` (the active component layout), `source.hpp` (the
// delivery source and the engine set-up), `host_actions.hpp` (the engine's
// host interfaces on the Mac), `runtime_state.hpp` (publication of delivered
// paths and step reports), `onboarding.hpp` (the onboarding commands),
// `installer.hpp` (the installer state and prompt) and `flows.hpp` (the
// bootstrap, the proxy-start gate, the daily check and the reset).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/delivery/state.hpp"
#include "taviscor/observability/crash_reporting.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/sync.hpp"

namespace taviscor::desktop::delivery_bridge {

using delivery::ActivePaths;

// The active paths of the delivered release, once known.
class DeliveryRuntimeState : public runtime::LockedValue<std::optional<ActivePaths>> {};

enum class InstallerDecision { install, dismiss };

struct InstallerPrompt {
  std::string release_id;
  bool dismissible = true;
};

// The installer prompt's state, four parts behind their own locks. Lock
// order: the decision sender before the pending prompt; every other
// operation holds one lock at a time.
struct DeliveryConfirmState {
  DeliveryConfirmState() = default;
  DeliveryConfirmState(DeliveryConfirmState&&) noexcept {}

  // A new one-shot decision for the release; a decision still pending is
  // abandoned (its waiter is interrupted).
  [[nodiscard]] std::shared_ptr<runtime::OneShot<InstallerDecision>> arm(
      const asio::any_io_executor& executor, std::string release_id, bool dismissible);
  // Remembers a dismissible prompt's release as dismissed, forgets the
  // prompt and answers the pending decision with dismiss; nothing for a
  // required prompt.
  void dismiss();
  // Answers the pending decision with install and forgets the prompt.
  void confirm();
  [[nodiscard]] bool was_release_dismissed(const std::string& release_id) const;
  void clear_release_dismissal(const std::string& release_id);
  // The last installer state set, none after a clear.
  [[nodiscard]] std::optional<nlohmann::ordered_json> overlay() const;
  void set_overlay(std::optional<nlohmann::ordered_json> payload);
  [[nodiscard]] std::optional<InstallerPrompt> pending_prompt() const;

 private:
  mutable common::Mutex dismissed_mutex_;
  std::set<std::string> dismissed_releases_ TAVISCOR_GUARDED_BY(dismissed_mutex_);
  mutable common::Mutex decision_mutex_;
  std::shared_ptr<runtime::OneShot<InstallerDecision>> pending_decision_ TAVISCOR_GUARDED_BY(decision_mutex_);
  mutable common::Mutex overlay_mutex_;
  std::optional<nlohmann::ordered_json> overlay_ TAVISCOR_GUARDED_BY(overlay_mutex_);
  mutable common::Mutex prompt_mutex_;
  std::optional<InstallerPrompt> prompt_ TAVISCOR_GUARDED_BY(prompt_mutex_);
};

struct DeliveryStartupState {
  DeliveryStartupState() = default;
  DeliveryStartupState(DeliveryStartupState&&) noexcept {}
  std::atomic<bool> started{false};
};

std::optional<ActivePaths> current_active_paths(const DeliveryRuntimeState& state);

// Shows (creating when missing) the installer window, on top and focused.
[[nodiscard]] std::expected<platform::webview::Window, std::string> present_installer_window(
    const platform::webview::AppHandle& app);
void close_installer_window(const platform::webview::AppHandle& app);

inline constexpr const char* kInstallerWindowLabel = "delivery-installer";

}  // namespace taviscor::desktop::delivery_bridge
