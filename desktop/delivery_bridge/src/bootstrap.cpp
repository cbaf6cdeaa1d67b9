// The start-up delivery bootstrap.

#include "flow_support.hpp"
#include "offload.hpp"
#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/installer.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop::delivery_bridge {
namespace {

using observability::ErrorClass;
using Json = nlohmann::json;

constexpr const char* kComponent = "delivery_bootstrap";
constexpr const char* kComponentsText =
    "Taviscor is installing or updating required local components before startup. This can include configs, "
    "models "
    "and system integrations.";

using Outcome = std::expected<void, std::string>;

Outcome fail(std::string_view stage, std::string_view message, ErrorClass error_class,
             const std::string& text, const std::optional<Json>& extra = std::nullopt,
             std::optional<std::string> detail = std::nullopt) {
  report_delivery_step_failure(kComponent, stage, message, detail.value_or(text), error_class, true, extra);
  return std::unexpected(text);
}

void setup_failed(const DeliveryHost& host, const std::string& detail) {
  show_installer_error(host.app, host.confirm.get(), "Setup failed", "Fix the issue and restart Taviscor.",
                       "Taviscor could not fetch the delivery manifest.", detail);
}

std::string flag(bool value) { return value ? "true" : "false"; }

asio::awaitable<Outcome> run_bootstrap(std::shared_ptr<const DeliveryHost> host, bool force_installer) {
  const DeliveryHost& h = *host;
  const CdnMode mode = cdn_mode(h.production);
  if (h.production && mode == CdnMode::LocalFilesystem) {
    observability::log_info(
        "[Delivery] bootstrap skipped: prod_mode=true, cdn_mode=LocalFilesystem, runtime_enabled=false");
    co_return Outcome{};
  }
  observability::log_info("[Delivery] bootstrap begin: force_installer=" + flag(force_installer) +
                          ", prod_mode=" + flag(h.production) + ", cdn_mode=" + std::string(to_string(mode)));

  auto prepare = [&] { return prepare_delivery_engine(host); };
  auto prepared = co_await offload(h.runtime, prepare);
  if (!prepared) {
    co_return fail("prepare_delivery_engine",
                   "Failed to prepare the delivery engine during startup bootstrap", ErrorClass::user_facing,
                   prepared.error());
  }
  const auto& engine = *prepared->engine;
  const DeliveryPaths& paths = prepared->paths;
  observability::log_info("[Delivery] engine prepared: delivery_root=" + paths.delivery_root.string() +
                          ", manifest_path=" + paths.manifest_path.string() +
                          ", active_paths_path=" + paths.active_paths_path.string());
  observability::log_info("[Delivery] fetching release plan...");

  auto fetched = co_await engine.fetch_release_plan();
  if (!fetched && fetched.error().kind == delivery::DeliveryErrorKind::Http) {
    // Offline: the installed release serves when its files are in place,
    // once an installation the last run did not live to finish is undone.
    auto load = [&] { return engine.load_settled_release_state(); };
    auto state = co_await offload(h.runtime, load);
    if (!state) {
      co_return fail("load_release_state_for_offline_fallback",
                     "Failed to read the local delivery state during offline startup fallback",
                     ErrorClass::user_facing,
                     "Failed to read local release state: " + std::string(state.error().display()));
    }
    if (has_valid_offline_state(*state, paths.active_paths)) {
      auto publish = [&] { apply_delivery_runtime_state(h, paths.active_paths); };
      co_await offload(h.runtime, publish);
      co_return Outcome{};
    }
    const std::string text = "No network available and no valid local delivery state found: " +
                             std::string(fetched.error().display());
    show_installer_error(h.app, h.confirm.get(), "Setup failed",
                         "Taviscor requires a network connection for initial setup.",
                         "Taviscor could not fetch the delivery manifest and has no local fallback.", text);
    co_return fail("fetch_release_plan_offline_fallback_missing",
                   "Startup delivery bootstrap had no network and no valid local fallback state",
                   ErrorClass::operational, text);
  }
  if (!fetched) {
    const std::string text = "Failed to fetch DEV delivery plan: " + std::string(fetched.error().display());
    setup_failed(h, text);
    co_return fail("fetch_release_plan", "Failed to fetch the delivery release plan during startup bootstrap",
                   ErrorClass::operational, text);
  }
  if (!*fetched) {
    const std::string text = "DEV delivery backend returned no plan";
    setup_failed(h, text);
    co_return fail("fetch_release_plan_no_plan",
                   "The delivery backend returned no release plan during startup bootstrap",
                   ErrorClass::user_facing, text);
  }
  const delivery::ReleasePlan& plan = **fetched;
  observability::log_info("[Delivery] release plan fetched: release_id=" + plan.release_id +
                          ", operations=" + std::to_string(plan.operations.size()));
  const Json context = flows::release_context(plan.release_id);

  auto assessment = co_await engine.assess_release_plan(plan, paths.active_paths);
  if (!assessment) {
    const std::string text =
        "Failed to assess delivery integrity: " + std::string(assessment.error().display());
    if (present_installer_window(h.app)) {
      set_installer_window_state(
          h.app, h.confirm.get(),
          InstallerState{.state = "error",
                         .title = "Setup failed",
                         .subtitle = "Fix the issue and restart Taviscor.",
                         .copy = "Taviscor could not verify the local delivery artefacts.",
                         .detail = text});
    }
    co_return fail("assess_release_plan",
                   "Failed to assess the delivery release plan during startup bootstrap",
                   ErrorClass::operational, text, context);
  }
  observability::log_info("[Delivery] assessment complete: release=" + assessment->release_id +
                          ", requires_apply=" + flag(assessment->requires_apply) +
                          ", forced_apply=" + flag(assessment->forced_apply) +
                          ", component_count=" + std::to_string(assessment->components.size()));

  auto check_helper = [&] { return helper_plan_requires_apply(h, plan.operations, prepared->answers.get()); };
  auto helper_requires_apply = co_await offload(h.runtime, check_helper);
  if (!helper_requires_apply) {
    co_return fail("assess_helper_state", "Failed to assess helper state during startup bootstrap",
                   ErrorClass::user_facing, helper_requires_apply.error(), context);
  }
  const DeliveryPromptSpec spec =
      build_delivery_prompt_spec(plan.operations, *assessment, *helper_requires_apply, force_installer);
  log_assessment("startup", *assessment, *helper_requires_apply, spec.required);

  if (!assessment->requires_apply && !*helper_requires_apply && !force_installer) {
    // Nothing to install: the plan's host actions run again, without a window.
    auto reconciled = co_await engine.execute_release_plan(plan, paths.active_paths);
    if (!reconciled) {
      co_return fail("reconcile_host_actions",
                     "Failed to reconcile delivery host actions during startup bootstrap",
                     ErrorClass::operational,
                     "Failed to reconcile delivery host actions during startup: " +
                         std::string(reconciled.error().display()),
                     context);
    }
    auto publish = [&] {
      apply_delivery_runtime_state(h, reconciled->active_paths, prepared->answers.get());
    };
    co_await offload(h.runtime, publish);
    co_return Outcome{};
  }

  if (!spec.required && h.confirm && h.confirm->was_release_dismissed(spec.release_id)) {
    observability::log_info("[Delivery] startup assessment dismissed for current runtime: release=" +
                            spec.release_id);
    auto publish = [&] { apply_delivery_runtime_state(h, paths.active_paths); };
    co_await offload(h.runtime, publish);
    co_return Outcome{};
  }

  auto window = present_installer_window(h.app);
  if (!window) {
    co_return fail("present_installer_window",
                   "Failed to present the installer window during startup bootstrap", ErrorClass::user_facing,
                   window.error(), context);
  }
  const auto shown = h.env->monotonic_now();

  if (!spec.required) {
    auto decision = co_await await_delivery_prompt_decision(h.app, h.confirm.get(), spec);
    if (!decision) {
      co_return fail("await_delivery_prompt_decision",
                     "Failed while waiting for the startup delivery prompt decision", ErrorClass::operational,
                     decision.error(), context);
    }
    if (*decision == InstallerDecision::dismiss) {
      close_installer_window(h.app);
      auto publish = [&] { apply_delivery_runtime_state(h, paths.active_paths); };
      co_await offload(h.runtime, publish);
      co_return Outcome{};
    }
  }

  flows::show_progress_on(h, engine, kComponentsText);
  auto attempts = co_await flows::execute_with_attempts(
      h, engine, plan, paths.active_paths, kComponentsText,
      {.component = kComponent,
       .label = "Install",
       .message = "A startup delivery install attempt failed",
       .error_class =
           [](int attempt) { return attempt == 1 ? ErrorClass::operational : ErrorClass::user_facing; },
       .retryable = [](int) { return true; }});
  const std::string& short_text = attempts.short_text;
  const std::string& diagnostic = attempts.diagnostic;
  std::optional<delivery::ExecutionSummary>& summary = attempts.summary;
  if (!summary) {
    const std::string prefix =
        "Installation failed after " + std::to_string(flows::kMaxAttempts) + " attempts: ";
    report_delivery_step_failure(
        kComponent, "execute_release_plan_exhausted_retries",
        "Startup delivery installation failed after exhausting all retries", prefix + diagnostic,
        ErrorClass::user_facing, true,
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
  if (h.confirm) h.confirm->clear_release_dismissal(summary->release_id);
  auto publish = [&] { apply_delivery_runtime_state(h, summary->active_paths, prepared->answers.get()); };
  co_await offload(h.runtime, publish);
  co_return Outcome{};
}

asio::awaitable<void> startup_task(std::shared_ptr<const DeliveryHost> host,
                                   std::shared_ptr<observability::Observability> observability) {
  const auto variable = [](const char* name) { return platform::get_env(name).value_or("<unset>"); };
  observability::log_info(
      "[Startup] spawning delivery bootstrap task: TAVISCOR_MODE=" + variable("TAVISCOR_MODE") +
      ", TAVISCOR_DELIVERY_MODE=" + variable("TAVISCOR_DELIVERY_MODE"));
  const CdnMode mode = cdn_mode(host->production);
  const bool runtime_enabled = !(host->production && mode == CdnMode::LocalFilesystem);
  observability::log_info("[Delivery] bootstrap_delivery_async start: prod_mode=" + flag(host->production) +
                          ", cdn_mode=" + std::string(to_string(mode)) +
                          ", runtime_enabled=" + flag(runtime_enabled));
  auto outcome = co_await bootstrap_delivery_with_options_async(host, false);
  if (outcome) {
    if (runtime_enabled) {
      observability::log_info("[Delivery] periodic update check spawned (interval=24h)");
      spawn_periodic_update_check(host);
    }
    observability::log_info("[Startup] delivery bootstrap finished successfully");
    close_installer_window(host->app);
    if (host->bootstrap_succeeded) host->bootstrap_succeeded();
    co_return;
  }
  const auto envelope =
      observability::build_startup_error(kComponent, "desktop.startup.delivery_bootstrap_failed",
                                         "Failed to start delivery bootstrap", outcome.error());
  if (observability) {
    observability::report_startup_failure(observability.get(), envelope);
  } else {
    observability::log_error("[Startup][" + envelope.code + "] " + envelope.message);
  }
  (void)focus_installer_window(host->app);
  if (host->exit_process) host->exit_process(1);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> bootstrap_delivery_with_options_async(
    std::shared_ptr<const DeliveryHost> host, bool force_installer) {
  co_return co_await run_bootstrap(std::move(host), force_installer);
}

void spawn_delivery_bootstrap_once(std::shared_ptr<const DeliveryHost> host,
                                   std::shared_ptr<observability::Observability> observability) {
  if (!host->startup) {
    observability::log_error("[Startup] delivery startup state is unavailable");
    return;
  }
  if (host->startup->started.exchange(true)) return;
  if (host->runtime == nullptr) return;
  host->runtime->spawn("delivery bootstrap", startup_task(host, std::move(observability)));
}

}  // namespace taviscor::desktop::delivery_bridge
