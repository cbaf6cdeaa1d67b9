#include "audit_socket_wiring.hpp"

#include "taviscor/desktop/pipeline_host/pipeline_steps.hpp"
#include "taviscor/desktop/shell/pipeline_adapters.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop {

void start_audit_socket(AppServices& services, const std::filesystem::path& socket, bool production) {
  auto audit = std::make_shared<audit_server::AuditServices>();
  audit->runtime = services.runtime;
  audit->env = services.env.get();  // the record keeps the environment for the life of the process
  audit->production = production;
  // The pipeline host's analysis, asking through its decision pop-ups, and
  // the rendezvous secret of the proxy state.
  OutcomeQuestion ask;
  if (auto popups = services.popups.get()) {
    ask = [popups](std::string flow_id, pipeline_host::AnalysisOutcome outcome) {
      return popups->prompt_user_action(std::move(flow_id), std::move(outcome));
    };
  }
  audit->analyze_content = content_analysis_of(services.pipelines, std::move(ask));
  audit->rendezvous_secret = [secret = services.proxy->rendezvous_secret] {
    return secret->get().value_or("");
  };
  // The detection modes, read from the configuration for every request.
  audit->detection_modes = [config =
                                services.config]() -> config::DesktopResult<audit_server::DetectionModes> {
    const config::AppConfig current = config->get();
    return audit_server::DetectionModes{.monitor = current.detection_mode == config::DetectionMode::monitor,
                                        .agent = current.agent_mode_enabled};
  };
  if (auto store = services.store.get()) audit->store = store->store;
  services.audit_server.set(audit_server::start_audit_server(std::move(audit), socket));
}

void stop_audit_socket(const AppServices& services) {
  if (auto server = services.audit_server.get()) server->stop();
}

void finish_audit_writes(const AppServices& services) {
  if (auto server = services.audit_server.get()) (void)server->finish_writes(kAuditWritesDeadline);
}

void apply_development_rendezvous_secret(const AppServices& services, bool production) {
  if (production) return;
  auto secret = platform::get_env("TAVISCOR_DEV_RENDEZVOUS_SECRET");
  if (!secret) return;
  services.proxy->rendezvous_secret->set(secret->empty() ? std::nullopt
                                                         : std::optional<std::string>(*secret));
  observability::log_info(
      secret->empty()
          ? "[Security] Development mode: no RENDEZVOUS_SECRET held (TAVISCOR_DEV_RENDEZVOUS_SECRET is "
            "empty)."
          : "[Security] Development mode: RENDEZVOUS_SECRET taken from TAVISCOR_DEV_RENDEZVOUS_SECRET.");
}

namespace {

asio::awaitable<void> load_development_pipeline(
    std::shared_ptr<pipeline_host::NativePipelineManager> pipelines,
    std::shared_ptr<config::ConfigState> config, pipeline_host::ConfigPathSources sources) {
  auto loading =
      pipeline_host::run_pipeline_start_step(*pipelines, *config, sources, pipeline_host::application_log());
  auto loaded = co_await std::move(loading);
  observability::log_message(
      loaded ? observability::LogLevel::info : observability::LogLevel::error, false,
      loaded ? std::string("[Startup] Development mode: detection engine ready for the audit socket")
             : "[Startup] Development mode: detection engine not loaded: " + loaded.error());
}

}  // namespace

void start_development_pipeline(const AppServices& services, const platform::webview::PathResolver& paths,
                                bool production) {
  if (production || platform::get_env("TAVISCOR_DEV_LOAD_PIPELINE").value_or("") != "1") return;
  if (!services.pipelines) return;
  services.runtime->spawn("development pipeline load",
                          load_development_pipeline(services.pipelines, services.config,
                                                    pipeline_host::application_config_sources(paths)));
}

}  // namespace taviscor::desktop
