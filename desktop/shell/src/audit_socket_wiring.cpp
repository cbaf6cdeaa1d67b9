#include "audit_socket_wiring.hpp"

#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/shell/app_runtime.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/pipeline_host/decision_popup.hpp"

namespace taviscor::desktop {

void start_audit_socket(const platform::webview::AppHandle& app, const std::shared_ptr<platform::Env>& env,
                        const std::filesystem::path& socket, bool production) {
  auto services = std::make_shared<audit::AuditServices>();
  services->runtime = &app_runtime();
  services->env = env.get();
  services->production = production;
  // The pipeline manager and the rendezvous secret of the proxy state.
  if (auto proxy = app.state<ProxyState>()) {
    services->pipelines = proxy->pipelines;
    services->rendezvous_secret = [secret = proxy->rendezvous_secret] { return secret->get().value_or(""); };
  }
  // The detection modes, read from the configuration for every request.
  services->detection_modes = [config = app.state<ConfigState>()]() -> std::expected<audit::DetectionModes, std::string> {
    if (!config) return audit::DetectionModes{};
    const AppConfig current = config->get();
    return audit::DetectionModes{.monitor = current.detection_mode == "monitor", .agent = current.agent_mode_enabled};
  };
  if (auto popups = app.state<pipeline_host::DecisionPopups>()) {
    services->ask_user = [popups](std::string flow_id, pipeline_host::AnalysisOutcome outcome) {
      return popups->prompt_user_action(std::move(flow_id), std::move(outcome));
    };
  }
  if (auto store = app.state<StoreState>()) services->store = store->store;
  auto server = audit::start_audit_server(std::move(services), socket);
  if (server) app.manage_shared(std::make_shared<AuditSocketState>(AuditSocketState{env, std::move(server)}));
}

void stop_audit_socket(const platform::webview::AppHandle& app) {
  if (auto audit = app.state<AuditSocketState>()) audit->server->stop();
}

}  // namespace taviscor::desktop
