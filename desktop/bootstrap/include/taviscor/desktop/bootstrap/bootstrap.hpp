#pragma once

// The bootstrap status gate: which start-up stage the application stands
// in, computed afresh from three inputs on every request and never stored.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop::bootstrap {

// In the order of the checks; the first unmet stage wins.
enum class BootstrapStage { enrollment, onboarding, delivery, ready };
std::string_view bootstrap_stage_text(BootstrapStage stage);

// The enrollment status as the gate reads it, from the enrollment side
// through the shell: whether this device must enroll and has, and the
// status's own JSON form, which the view carries as it is.
struct EnrollmentGate {
  bool required = false;
  bool enrolled = false;
  nlohmann::ordered_json status_json;
};

struct BootstrapStatusView {
  BootstrapStage stage = BootstrapStage::onboarding;
  EnrollmentGate enrollment;
  bool onboarding_completed = false;
  bool delivery_ready = false;
  // Keys in order: stage, enrollment, onboarding_completed, delivery_ready.
  nlohmann::ordered_json to_json() const;
};

inline constexpr const char* kOnboardingSettingKey = "desktop_onboarding_completed";

// What the gate reads, handed over by the shell: the enrollment side's
// status and the delivery side's readiness.
struct BootstrapSources {
  // The enrollment status computed afresh, or its failure's text. Blocks.
  std::function<std::expected<EnrollmentGate, std::string>()> enrollment_status;
  const store_state::StoreState* store = nullptr;  // null before the store is open
  // Whether the delivered runtime's active paths are known.
  std::function<bool()> delivery_ready;
};

// Reads the enrollment status, the onboarding setting and the delivery
// state, in this order. Fails with the enrollment error's text, the store's
// display text, or "state not managed: StoreState" before the store is open.
// Blocks (file and store reads): run it on the blocking pool.
[[nodiscard]] std::expected<BootstrapStatusView, std::string> resolve_bootstrap_status(
    const BootstrapSources& sources);

// Sends the view as "bootstrap:state" to every window; failures are dropped.
void emit_bootstrap_state(const platform::webview::AppHandle& app, const BootstrapStatusView& view);

// Whether a stored setting value text means completed: only JSON `true`.
bool onboarding_value_completed(std::string_view value_text);

}  // namespace taviscor::desktop::bootstrap
