#include "audit_socket_wiring.hpp"

namespace taviscor::desktop {

void start_audit_socket(AppServices& services, const std::filesystem::path& socket, bool production) {
  auto audit = std::make_shared<audit::AuditServices>();
  audit->runtime = services.runtime;
  audit->env = services.env.get();  // the record keeps the environment for the life of the process
  audit->production = production;
  // The pipeline manager and the rendezvous secret of the proxy state.
  audit->pipelines = services.proxy->pipelines;
  audit->rendezvous_secret = [secret = services.proxy->rendezvous_secret] { return secret->get().value_or(""); };
  // The detection modes, read from the configuration for every request.
  audit->detection_modes = [config = services.config]() -> std::expected<audit::DetectionModes, std::string> {
    const AppConfig current = config->get();
    return audit::DetectionModes{.monitor = current.detection_mode == "monitor", .agent = current.agent_mode_enabled};
  };
  if (auto popups = services.popups.get()) {
    audit->ask_user = [popups](std::string flow_id, pipeline_host::AnalysisOutcome outcome) {
      return popups->prompt_user_action(std::move(flow_id), std::move(outcome));
    };
  }
  if (auto store = services.store.get()) audit->store = store->store;
  services.audit_server.set(audit::start_audit_server(std::move(audit), socket));
}

void stop_audit_socket(const AppServices& services) {
  if (auto server = services.audit_server.get()) server->stop();
}

}  // namespace taviscor::desktop
