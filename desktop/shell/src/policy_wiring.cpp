#include "taviscor/desktop/policy_control/policy_commands.hpp"
#include "taviscor/desktop/policy_control/policy_control_server.hpp"
#include "taviscor/desktop/shell/app_services.hpp"
#include "taviscor/desktop/shell/shell.hpp"
#include "taviscor/desktop/telemetry/policy_inventory.hpp"
#include "taviscor/desktop/telemetry/telemetry.hpp"

namespace taviscor::desktop {

void start_policy_control(const AppServices& services, const std::filesystem::path& socket) {
  const auto& control = services.policy_control->control;
  if (!control) return;
  if (const auto store = services.store.get()) control->set_store(store->store);
  (void)control->start(socket);  // a failure is logged; the application goes on without the socket
}

platform::webview::CommandAnswer run_policy_command(const AppServices& services,
                                                    const platform::webview::AppHandle& app,
                                                    const platform::webview::CommandCall& call,
                                                    PolicyCommand command) {
  const auto store = services.store.get();
  if (!store) return std::unexpected(std::string("state not managed: StoreState"));
  policy_control::PolicyCommandServices commands{.store = store->store};
  if (const auto& control = services.policy_control->control) {
    commands.broadcast = [control] { return control->broadcast_policy_engine_snapshot(); };
  }
  if (auto context = telemetry::context_for(app, services.telemetry_wiring())) {
    commands.inventory_changed = [context = std::move(*context), store = store->store,
                                  spawn = services.telemetry->spawn_blocking] {
      telemetry::policy_inventory_changed(context, store, spawn);
    };
  }
  commands.emit = [app](std::string_view name, nlohmann::json payload) {
    (void)app.emit(name, nlohmann::ordered_json(std::move(payload)));
  };
  return command(commands, call);
}

}  // namespace taviscor::desktop
