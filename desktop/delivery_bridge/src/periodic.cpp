// The daily update check.

#include "flow_support.hpp"
#include "offload.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/observability/logger.hpp"

namespace taviscor::desktop::delivery_bridge {
namespace {

using Json = nlohmann::json;

constexpr const char* kComponent = "delivery_periodic";
constexpr const char* kComponentsText =
    "Taviscor is installing or updating required local components. This can include configs, models and "
    "system "
    "integrations.";

// Reported (never user-visible) and followed by the pass's own ERROR line.
void fail(std::string_view stage, std::string_view message, const std::string& detail, bool retryable,
          const std::optional<Json>& extra, const std::string& log_line) {
  auto envelope = delivery_step_failure(kComponent, stage, message, detail,
                                        observability::ErrorClass::operational, retryable, extra);
  envelope.is_user_visible = false;
  observability::log_error("[Delivery][desktop.delivery.step_failed] component=" + std::string(kComponent) +
                           " stage=" + std::string(stage) + " detail=" + detail);
  if (auto handle = observability::init_desktop_component_observability(kComponent)) {
    observability::Observability::capture_envelope(&*handle, envelope);
  }
  if (!log_line.empty()) observability::log_error(log_line);
}

asio::awaitable<void> periodic_task(std::shared_ptr<const DeliveryHost> host) {
  for (;;) {
    co_await flows::sleep_for(*host, host->periodic_interval);
    observability::log_info("[Delivery] periodic update check tick");
    co_await check_and_apply_updates_background(host);
  }
}

}  // namespace

void spawn_periodic_update_check(std::shared_ptr<const DeliveryHost> host) {
  if (host->runtime == nullptr) return;
  host->runtime->spawn("periodic update check", periodic_task(std::move(host)));
}

asio::awaitable<void> check_and_apply_updates_background(std::shared_ptr<const DeliveryHost> host) {
  const DeliveryHost& h = *host;
  auto prepare = [&] { return prepare_delivery_engine(host); };
  auto prepared = co_await offload(h.runtime, prepare);
  if (!prepared) {
    fail("prepare_delivery_engine", "Failed to prepare the delivery engine during the periodic update check",
         prepared.error(), false, std::nullopt,
         "[Delivery] 24h check: failed to prepare engine: " + prepared.error());
    co_return;
  }
  const auto& engine = *prepared->engine;
  const DeliveryPaths& paths = prepared->paths;
  auto fetched = co_await engine.fetch_release_plan();
  if (!fetched) {
    const std::string e(fetched.error().display());
    fail("fetch_release_plan", "Failed to fetch the delivery release plan during the periodic update check",
         e, true, std::nullopt, "[Delivery] 24h check: failed to fetch plan: " + e);
    co_return;
  }
  if (!*fetched) {
    fail("fetch_release_plan_no_plan",
         "The delivery backend returned no release plan during the periodic update check",
         "delivery backend returned no plan", false, std::nullopt, "");
    co_return;
  }
  const delivery::ReleasePlan& plan = **fetched;
  const Json context = flows::release_context(plan.release_id);
  auto assessment = co_await engine.assess_release_plan(plan, paths.active_paths);
  if (!assessment) {
    const std::string e(assessment.error().display());
    fail("assess_release_plan", "Failed to assess the delivery release plan during the periodic update check",
         e, true, context, "[Delivery] 24h check: failed to assess plan: " + e);
    co_return;
  }
  auto check_helper = [&] { return helper_plan_requires_apply(h, plan.operations, prepared->answers.get()); };
  auto helper_requires_apply = co_await offload(h.runtime, check_helper);
  if (!helper_requires_apply) {
    fail("assess_helper_state", "Failed to assess helper state during the periodic update check",
         helper_requires_apply.error(), false, context,
         "[Delivery] 24h check: failed to assess helper state: " + helper_requires_apply.error());
    co_return;
  }
  const DeliveryPromptSpec spec =
      build_delivery_prompt_spec(plan.operations, *assessment, *helper_requires_apply, false);
  log_assessment("periodic", *assessment, *helper_requires_apply, spec.required);
  if (!assessment->requires_apply && !*helper_requires_apply) {
    observability::log_info("[Delivery] periodic update check: no update required");
    co_return;
  }
  if (!spec.required && h.confirm && h.confirm->was_release_dismissed(spec.release_id)) {
    observability::log_info("[Delivery] periodic update check: release " + spec.release_id +
                            " already dismissed for current runtime");
    co_return;
  }
  const Json spec_context = flows::release_context(spec.release_id);
  if (auto window = present_installer_window(h.app); !window) {
    fail("present_installer_window",
         "Failed to present the installer window during the periodic update check", window.error(), false,
         spec_context, "[Delivery] 24h check: failed to present installer window: " + window.error());
    co_return;
  }
  if (spec.required) {
    // A required update installs at once; the window first shows its texts.
    set_installer_window_state(h.app, h.confirm.get(),
                               InstallerState{.state = "ready",
                                              .title = spec.title,
                                              .subtitle = spec.subtitle,
                                              .copy = spec.copy,
                                              .can_start = true,
                                              .can_dismiss = false});
  } else {
    auto decision = co_await await_delivery_prompt_decision(h.app, h.confirm.get(), spec);
    if (!decision) {
      fail("await_delivery_prompt_decision", "Failed while waiting for the periodic delivery prompt decision",
           decision.error(), true, spec_context,
           "[Delivery] 24h check: failed while awaiting installer decision: " + decision.error());
      close_installer_window(h.app);
      co_return;
    }
    if (*decision == InstallerDecision::dismiss) {
      close_installer_window(h.app);
      co_return;
    }
  }
  flows::show_progress_on(h, engine, kComponentsText);
  auto executed = co_await engine.execute_release_plan(plan, paths.active_paths);
  if (!executed) {
    const std::string e(executed.error().display());
    fail("execute_release_plan",
         "Failed to execute the delivery release plan during the periodic update check", e, true, context,
         "[Delivery] 24h check: update failed: " + e);
    set_installer_window_state(h.app, h.confirm.get(),
                               InstallerState{.state = "error",
                                              .title = "Installation failed",
                                              .subtitle = "Fix the issue and restart Taviscor.",
                                              .copy = "Taviscor could not finish the local runtime setup.",
                                              .detail = e});
    co_return;
  }
  if (h.confirm) h.confirm->clear_release_dismissal(executed->release_id);
  auto publish = [&] { apply_delivery_runtime_state(h, executed->active_paths, prepared->answers.get()); };
  co_await offload(h.runtime, publish);
  clear_installer_overlay(h.app, h.confirm.get());
  close_installer_window(h.app);
  observability::log_info("[Delivery] 24h check: update applied successfully");
}

}  // namespace taviscor::desktop::delivery_bridge
