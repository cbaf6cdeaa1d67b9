#pragma once

// The bootstrap status gate: which start-up stage the application stands
// in, computed afresh from three inputs on every request and never stored.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/desktop/enrollment/enrollment.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

// In the order of the checks; the first unmet stage wins.
enum class BootstrapStage { enrollment, onboarding, delivery, ready };
std::string_view bootstrap_stage_text(BootstrapStage stage);

struct BootstrapStatusView {
  BootstrapStage stage = BootstrapStage::onboarding;
  EnrollmentStatusView enrollment;
  bool onboarding_completed = false;
  bool delivery_ready = false;
  // Keys in order: stage, enrollment, onboarding_completed, delivery_ready.
  nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kOnboardingSettingKey = "desktop_onboarding_completed";

// Reads the enrollment status (the files below the application's data
// folder, on `env`), the onboarding setting and the delivery state, in this
// order. Fails with the enrollment error's text, the store's display text,
// or "state not managed: StoreState" before the store is open (null).
// Blocks (file and store reads): run it on the blocking pool.
[[nodiscard]] std::expected<BootstrapStatusView, std::string> resolve_bootstrap_status(
    const platform::webview::AppHandle& app, platform::Env& env, const StoreState* store,
    const DeliveryRuntimeState& delivery, const EnrollmentSettings& enrollment);

// Sends the view as "bootstrap:state" to every window; failures are dropped.
void emit_bootstrap_state(const platform::webview::AppHandle& app, const BootstrapStatusView& view);

// Whether a stored setting value text means completed: only JSON `true`.
bool onboarding_value_completed(std::string_view value_text);

}  // namespace taviscor::desktop
