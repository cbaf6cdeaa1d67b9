#include "audit_socket_wiring.hpp"

#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/desktop/shell/app_runtime.hpp"
#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/pipeline_host/decision_popup.hpp"
#include "taviscor/pipeline_host/pipeline_steps.hpp"
#include "taviscor/platform/process_env.hpp"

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

void apply_development_rendezvous_secret(const platform::webview::AppHandle& app, bool production) {
  if (production) return;
  auto secret = platform::get_env("TAVISCOR_DEV_RENDEZVOUS_SECRET");
  auto proxy = app.state<ProxyState>();
  if (!secret || !proxy) return;
  proxy->rendezvous_secret->set(secret->empty() ? std::nullopt : std::optional<std::string>(*secret));
  observability::log_info(secret->empty()
                              ? "[Security] Development mode: no RENDEZVOUS_SECRET held (TAVISCOR_DEV_RENDEZVOUS_SECRET is empty)."
                              : "[Security] Development mode: RENDEZVOUS_SECRET taken from TAVISCOR_DEV_RENDEZVOUS_SECRET.");
}

namespace {

asio::awaitable<void> load_development_pipeline(std::shared_ptr<ProxyState> proxy, std::shared_ptr<ConfigState> config,
                                                pipeline_host::ConfigPathSources sources) {
  auto loading = pipeline_host::run_pipeline_start_step(*proxy->pipelines, *config, sources,
                                                        pipeline_host::application_log());
  auto loaded = co_await std::move(loading);
  observability::log_message(loaded ? observability::LogLevel::info : observability::LogLevel::error, false,
                             loaded ? std::string("[Startup] Development mode: detection engine ready for the audit socket")
                                    : "[Startup] Development mode: detection engine not loaded: " + loaded.error());
}

}  // namespace

void start_development_pipeline(const platform::webview::AppHandle& app, bool production) {
  if (production || platform::get_env("TAVISCOR_DEV_LOAD_PIPELINE").value_or("") != "1") return;
  auto proxy = app.state<ProxyState>();
  auto config = app.state<ConfigState>();
  if (!proxy || !proxy->pipelines || !config) return;
  app_runtime().spawn("development pipeline load",
                      load_development_pipeline(proxy, config, pipeline_host::application_config_sources(app.path())));
}

}  // namespace taviscor::desktop
