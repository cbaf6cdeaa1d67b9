#pragma once

// The services of the desktop application, built once by the entry and
// handed to the shell's commands, windows and start-up step. Subsystems get
// only the parts they use, as parameters.

#include <atomic>
#include <memory>
#include <string>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/delivery_bridge/delivery_bridge.hpp"
#include "taviscor/desktop/enrollment/enrollment.hpp"
#include "taviscor/desktop/pipeline_host/decision_popup.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/policy_control/policy_control_server.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"
#include "taviscor/runtime/sync.hpp"

namespace taviscor::desktop {

// Menu-bar mode (false) or desktop mode with a dock icon (true).
struct WindowManagementState {
  WindowManagementState() = default;
  WindowManagementState(WindowManagementState&&) noexcept {}
  std::atomic<bool> desktop_mode{false};
};

// The proxy lifecycle with the services it runs on (the shell's own).
struct ProxyControl;

struct AppServices {
  // The one asynchronous runtime: tasks, the blocking pool and timers. It
  // lives until the process ends (tasks may hold its executor at exit).
  runtime::Runtime* runtime = nullptr;
  // The program's environment: the simulated system under
  // TAVISCOR_SIM_ROOT, else the real one.
  std::shared_ptr<platform::Env> env;
  // What the program's build decides about enrollment.
  enrollment::EnrollmentSettings enrollment;

  // The owner of the detection engine; the entry creates it empty with the
  // runtime it runs the engine on, and hands it to the other subsystems in
  // the forms they declare (the proxy's start step, the audit server's
  // analysis, the settings' reconcile).
  std::shared_ptr<pipeline_host::NativePipelineManager> pipelines;

  // The managed states, in the order the application registers them.
  std::shared_ptr<proxy::ProxyState> proxy = std::make_shared<proxy::ProxyState>();
  std::shared_ptr<delivery_bridge::DeliveryRuntimeState> delivery_runtime =
      std::make_shared<delivery_bridge::DeliveryRuntimeState>();
  std::shared_ptr<delivery_bridge::DeliveryConfirmState> delivery_confirm =
      std::make_shared<delivery_bridge::DeliveryConfirmState>();
  std::shared_ptr<delivery_bridge::DeliveryStartupState> delivery_startup =
      std::make_shared<delivery_bridge::DeliveryStartupState>();
  std::shared_ptr<WindowManagementState> windows = std::make_shared<WindowManagementState>();
  std::shared_ptr<telemetry::TelemetryRuntimeConfig> telemetry_config =
      std::make_shared<telemetry::TelemetryRuntimeConfig>();
  std::shared_ptr<telemetry::TelemetryStatsState> telemetry_stats =
      std::make_shared<telemetry::TelemetryStatsState>();
  std::shared_ptr<telemetry::TelemetryServices> telemetry = std::make_shared<telemetry::TelemetryServices>();
  std::shared_ptr<config::ConfigState> config =
      std::make_shared<config::ConfigState>(config::AppConfig::defaults());
  std::shared_ptr<policy_control::PolicyControlState> policy_control =
      std::make_shared<policy_control::PolicyControlState>();

  // Made by the start-up step: null before.
  runtime::SharedSlot<pipeline_host::DecisionPopups> popups;
  runtime::SharedSlot<store_state::StoreState> store;
  runtime::SharedSlot<ProxyControl> proxy_control;
  runtime::SharedSlot<audit_server::AuditServer> audit_server;

  // What the telemetry paths read.
  [[nodiscard]] telemetry::TelemetryWiring telemetry_wiring() const {
    return {.services = telemetry,
            .runtime_config = telemetry_config,
            .settings = config,
            .stats = telemetry_stats};
  }
};

// A record on `runtime` and `env` with fresh states and the enrollment
// `settings`; telemetry's background work goes to the runtime's blocking pool.
[[nodiscard]] std::shared_ptr<AppServices> make_app_services(runtime::Runtime& runtime,
                                                             std::shared_ptr<platform::Env> env,
                                                             enrollment::EnrollmentSettings settings = {});

// Registers the record's states with the application, in its order.
void manage_app_services(platform::webview::Builder& builder, const AppServices& services);

}  // namespace taviscor::desktop
