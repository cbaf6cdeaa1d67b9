// The proxy start's delivery gate.

#include "flow_support.hpp"
#include "offload.hpp"

#include <asio/this_coro.hpp>

#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/host_actions.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/observability/logger.hpp"

namespace taviscor::desktop::delivery_bridge {
namespace {

using Json = nlohmann::json;
using Outcome = std::expected<void, std::string>;

constexpr const char* kComponent = "delivery_proxy_start";
constexpr const char* kComponentsText =
    "Taviscor needs to install required components before the proxy can start. This can include configs, "
    "models and "
    "system integrations.";

Outcome fail(std::string_view stage, std::string_view message, const std::string& detail, bool retryable,
             const std::optional<Json>& extra, std::string returned) {
  report_delivery_step_failure(kComponent, stage, message, detail, observability::ErrorClass::operational,
                               retryable, extra);
  return std::unexpected(std::move(returned));
}

Outcome fail(std::string_view stage, std::string_view message, const std::string& text, bool retryable,
             const std::optional<Json>& extra = std::nullopt) {
  return fail(stage, message, text, retryable, extra, text);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> ensure_delivery_ready_for_proxy_start(
    std::shared_ptr<const DeliveryHost> host) {
  const DeliveryHost& h = *host;
  if (h.production && cdn_mode(h.production) == CdnMode::LocalFilesystem) co_return Outcome{};

  auto prepare = [&] { return prepare_delivery_engine(host); };
  auto prepared = co_await offload(h.runtime, prepare);
  if (!prepared) {
    co_return fail("prepare_delivery_engine", "Failed to prepare the delivery engine before proxy start",
                   prepared.error(), false);
  }
  const auto& engine = *prepared->engine;
  const DeliveryPaths& paths = prepared->paths;
  const HelperAnswers* answers = prepared->answers.get();

  // On an intact installation the reconcile below runs the plan's host
  // actions, each of which looks at the machine first: those looks start
  // now, side by side, while the plan is fetched and assessed.
  if (prepared->answers) {
    start_ahead_lookups(host, *prepared->answers, paths.active_paths, co_await asio::this_coro::executor);
  }
  auto fetched = co_await engine.fetch_release_plan();
  if (!fetched && fetched.error().kind == delivery::DeliveryErrorKind::Http) {
    // Offline: the installed release, once an installation cut off by the
    // end of a run is undone.
    auto load = [&] { return engine.load_settled_release_state(); };
    auto state = co_await offload(h.runtime, load);
    if (!state) {
      co_return fail(
          "load_release_state_for_offline_fallback",
          "Failed to read the local delivery state before proxy start",
          "Failed to read release state before proxy start: " + std::string(state.error().display()), false);
    }
    if (has_valid_offline_state(*state, paths.active_paths)) {
      auto publish = [&] { apply_delivery_runtime_state(h, paths.active_paths); };
      co_await offload(h.runtime, publish);
      co_return Outcome{};
    }
    co_return fail("fetch_release_plan_offline_fallback_missing",
                   "Proxy start had no network and no valid local delivery fallback state",
                   "No network and no valid local delivery state for proxy start: " +
                       std::string(fetched.error().display()),
                   true);
  }
  if (!fetched) {
    co_return fail(
        "fetch_release_plan", "Failed to fetch the delivery release plan before proxy start",
        "Failed to fetch delivery plan before proxy start: " + std::string(fetched.error().display()), true);
  }
  if (!*fetched) {
    co_return fail("fetch_release_plan_no_plan",
                   "The delivery backend returned no release plan before proxy start",
                   "Delivery backend returned no plan before proxy start", false);
  }
  const delivery::ReleasePlan& plan = **fetched;
  const Json context = flows::release_context(plan.release_id);

  auto assessment = co_await engine.assess_release_plan(plan, paths.active_paths);
  if (!assessment) {
    co_return fail(
        "assess_release_plan", "Failed to assess the delivery release plan before proxy start",
        "Failed to assess delivery state before proxy start: " + std::string(assessment.error().display()),
        true, context);
  }
  auto check_helper = [&] { return helper_plan_requires_apply(h, plan.operations, prepared->answers.get()); };
  auto helper_requires_apply = co_await offload(h.runtime, check_helper);
  if (!helper_requires_apply) {
    co_return fail("assess_helper_state", "Failed to assess helper state before proxy start",
                   helper_requires_apply.error(), false, context);
  }
  const DeliveryPromptSpec spec =
      build_delivery_prompt_spec(plan.operations, *assessment, *helper_requires_apply, false);
  log_assessment("proxy-start", *assessment, *helper_requires_apply, spec.required);

  if (!assessment->requires_apply && !*helper_requires_apply) {
    auto reconciled = co_await engine.execute_release_plan(plan, paths.active_paths);
    if (!reconciled) {
      co_return fail("reconcile_host_actions", "Failed to reconcile delivery host actions before proxy start",
                     "Failed to reconcile delivery host actions before proxy start: " +
                         std::string(reconciled.error().display()),
                     true, context);
    }
    auto publish = [&] { apply_delivery_runtime_state(h, reconciled->active_paths, answers); };
    co_await offload(h.runtime, publish);
    co_return Outcome{};
  }
  // A repair changes what the lookups looked at: its steps look again.
  if (prepared->answers) prepared->answers->set_ahead(nullptr);
  if (!spec.required) {
    const bool dismissed = h.confirm && h.confirm->was_release_dismissed(spec.release_id);
    observability::log_info("[Delivery] proxy-start optional update deferred: release=" + spec.release_id +
                            ", dismissed=" + (dismissed ? "true" : "false"));
    auto publish = [&] { apply_delivery_runtime_state(h, paths.active_paths); };
    co_await offload(h.runtime, publish);
    co_return Outcome{};
  }

  // A repair: installed at once, with the window, never asking.
  if (auto window = present_installer_window(h.app); !window) {
    co_return fail("present_installer_window", "Failed to present the installer window before proxy start",
                   window.error(), false, flows::release_context(spec.release_id));
  }
  const auto shown = h.env->monotonic_now();
  flows::show_progress_on(h, engine, kComponentsText);
  auto attempts = co_await flows::execute_with_attempts(
      h, engine, plan, paths.active_paths, kComponentsText,
      {.component = kComponent,
       .label = "Proxy-start repair",
       .message = "A delivery repair attempt failed before proxy start",
       .error_class = [](int) { return observability::ErrorClass::operational; },
       .retryable = [](int attempt) { return attempt < flows::kMaxAttempts; }});
  const std::string& short_text = attempts.short_text;
  const std::string& diagnostic = attempts.diagnostic;
  std::optional<delivery::ExecutionSummary>& summary = attempts.summary;
  if (!summary) {
    const std::string prefix = "Delivery repair failed after " + std::to_string(flows::kMaxAttempts) +
                               " attempts before proxy start: ";
    report_delivery_step_failure(
        kComponent, "execute_release_plan_exhausted_retries",
        "Delivery repair failed before proxy start after exhausting all retries", prefix + diagnostic,
        observability::ErrorClass::operational, false,
        Json{{"max_attempts", flows::kMaxAttempts}, {"release_id", plan.release_id}});
    set_installer_window_state(h.app, h.confirm.get(),
                               InstallerState{.state = "error",
                                              .title = "Installation failed",
                                              .subtitle = "Fix the issue and restart Taviscor.",
                                              .copy = "Taviscor could not finish the local runtime setup.",
                                              .detail = short_text});
    co_return std::unexpected(prefix + short_text);
  }
  co_await flows::keep_visible_since(h, shown);
  clear_installer_overlay(h.app, h.confirm.get());
  close_installer_window(h.app);
  auto publish = [&] { apply_delivery_runtime_state(h, summary->active_paths, answers); };
  co_await offload(h.runtime, publish);
  co_return Outcome{};
}

}  // namespace taviscor::desktop::delivery_bridge
