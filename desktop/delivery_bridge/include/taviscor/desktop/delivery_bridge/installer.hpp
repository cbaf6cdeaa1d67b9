#pragma once

// The installer window "delivery-installer", the installer state pushed to
// the pages on "delivery:state" (and kept for a page that opens later), and
// the prompt that asks whether to install an optional update now.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "taviscor/delivery/plan.hpp"
#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop::delivery_bridge {

inline constexpr const char* kDeliveryStateEvent = "delivery:state";
inline constexpr const char* kPromptInterrupted = "delivery installer prompt was interrupted";

// One installer state: "ready", "progress" or "error".
struct InstallerState {
  std::string state;
  std::string title;
  std::string subtitle;
  std::string copy;
  std::optional<std::string> detail;
  bool can_start = false;
  bool can_dismiss = false;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Keeps the state as the overlay (when the confirm state is given) and
// emits it to every page.
void set_installer_window_state(const platform::webview::AppHandle& app, DeliveryConfirmState* confirm,
                                const InstallerState& state);
// Presents the window and sets an "error" state without buttons; nothing
// when the window cannot be presented.
void show_installer_error(const platform::webview::AppHandle& app, DeliveryConfirmState* confirm,
                          std::string title, std::string subtitle, std::string copy, std::string detail);
// Forgets the overlay and emits {"state": null}.
void clear_installer_overlay(const platform::webview::AppHandle& app, DeliveryConfirmState* confirm);
[[nodiscard]] std::expected<void, std::string> focus_installer_window(
    const platform::webview::AppHandle& app);

struct DeliveryPromptSpec {
  std::string release_id;
  std::string title;
  std::string subtitle;
  std::string copy;
  bool required = false;
  bool dismissible = true;
  bool contains_app_bundle = false;
  bool can_start = true;
};

[[nodiscard]] DeliveryPromptSpec build_delivery_prompt_spec(
    const std::vector<delivery::PlannedOperation>& operations, const delivery::ReleaseAssessment& assessment,
    bool helper_requires_apply, bool force_installer);

// Arms a prompt for the prompt description's release, sets the "ready" state with the
// description's texts and waits, without a time limit, for the user's answer:
// install at once without a confirm state; the interruption text when the
// prompt is replaced or dropped.
[[nodiscard]] asio::awaitable<std::expected<InstallerDecision, std::string>> await_delivery_prompt_decision(
    const platform::webview::AppHandle& app, DeliveryConfirmState* confirm, const DeliveryPromptSpec& spec);

}  // namespace taviscor::desktop::delivery_bridge
