#include "taviscor/desktop/policy_control/policy_commands.hpp"
#include "taviscor/desktop/policy_control/policy_control_server.hpp"
#include "taviscor/desktop/shell/app_runtime.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/desktop/telemetry/policy_inventory.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"

namespace taviscor::desktop {

void start_policy_control(const platform::webview::AppHandle& app, const std::filesystem::path& socket) {
  auto state = app.state<PolicyControlState>();
  if (!state || !state->control) return;
  if (auto store = app.state<StoreState>()) state->control->set_store(store->store);
  (void)state->control->start(socket);  // a failure is logged; the application goes on without the socket
}

PolicyCommandAnswer run_policy_command(const platform::webview::AppHandle& app,
                                       const platform::webview::CommandCall& call, PolicyCommand command) {
  auto store = app.state<StoreState>();
  if (!store) return std::unexpected(std::string("state not managed: StoreState"));
  policy_control::PolicyCommandServices services{.store = store->store};
  if (auto state = app.state<PolicyControlState>(); state && state->control) {
    services.broadcast = [control = state->control] { return control->broadcast_policy_engine_snapshot(); };
  }
  auto telemetry = app.state<TelemetryServices>();
  auto context = telemetry::context_for(app);
  if (telemetry && context) {
    services.inventory_changed = [context = std::move(*context), store = store->store,
                                  spawn = telemetry->spawn_blocking] {
      telemetry::policy_inventory_changed(context, store, spawn);
    };
  }
  services.emit = [app](std::string_view name, nlohmann::json payload) {
    (void)app.emit(name, nlohmann::ordered_json(std::move(payload)));
  };
  return command(services, call);
}

}  // namespace taviscor::desktop
