#include "taviscor/desktop/bootstrap/bootstrap.hpp"

#include "taviscor/common/strict_json.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/store/repos/settings.hpp"

namespace taviscor::desktop::bootstrap {

std::string_view bootstrap_stage_text(BootstrapStage stage) {
  switch (stage) {
    case BootstrapStage::enrollment:
      return "enrollment";
    case BootstrapStage::onboarding:
      return "onboarding";
    case BootstrapStage::delivery:
      return "delivery";
    case BootstrapStage::ready:
      return "ready";
  }
  return "onboarding";
}

nlohmann::ordered_json BootstrapStatusView::to_json() const {
  nlohmann::ordered_json out;
  out["stage"] = std::string(bootstrap_stage_text(stage));
  out["enrollment"] = enrollment.status_json;
  out["onboarding_completed"] = onboarding_completed;
  out["delivery_ready"] = delivery_ready;
  return out;
}

bool onboarding_value_completed(std::string_view value_text) {
  auto parsed = common::parse_strict_json(value_text);
  return parsed && parsed->is_boolean() && parsed->get<bool>();
}

std::expected<BootstrapStatusView, std::string> resolve_bootstrap_status(const BootstrapSources& sources) {
  auto enrollment = sources.enrollment_status();
  if (!enrollment) return std::unexpected(enrollment.error());
  const store_state::StoreState* store = sources.store;
  if (store == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  auto flag = store::SettingsRepo(store->store).get(kOnboardingSettingKey);
  if (!flag) return std::unexpected(std::string(flag.error().message()));
  BootstrapStatusView view;
  view.enrollment = std::move(*enrollment);
  view.onboarding_completed = *flag && onboarding_value_completed((*flag)->value);
  view.delivery_ready = sources.delivery_ready();
  if (view.enrollment.required && !view.enrollment.enrolled) {
    view.stage = BootstrapStage::enrollment;
  } else if (!view.onboarding_completed) {
    view.stage = BootstrapStage::onboarding;
  } else if (!view.delivery_ready) {
    view.stage = BootstrapStage::delivery;
  } else {
    view.stage = BootstrapStage::ready;
  }
  return view;
}

void emit_bootstrap_state(const platform::webview::AppHandle& app, const BootstrapStatusView& view) {
  (void)app.emit("bootstrap:state", view.to_json());
}

}  // namespace taviscor::desktop::bootstrap
