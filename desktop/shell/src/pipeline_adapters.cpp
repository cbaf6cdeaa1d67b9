#include "taviscor/desktop/shell/pipeline_adapters.hpp"

#include <string>
#include <utility>

#include "taviscor/desktop/pipeline_host/pipeline_steps.hpp"

namespace taviscor::desktop {
namespace {

class ManagerProxyPipeline final : public proxy::ProxyPipeline {
 public:
  explicit ManagerProxyPipeline(std::shared_ptr<pipeline_host::NativePipelineManager> manager)
      : manager_(std::move(manager)) {}

  asio::awaitable<std::expected<void, std::string>> run_start_step(
      const config::ConfigState& config, const platform::webview::PathResolver& paths) override {
    co_return co_await pipeline_host::run_pipeline_start_step(
        *manager_, config, pipeline_host::application_config_sources(paths),
        pipeline_host::application_log());
  }
  asio::awaitable<void> unload() override { co_await manager_->unload(); }
  void unload_now() override { manager_->unload_now(); }

 private:
  std::shared_ptr<pipeline_host::NativePipelineManager> manager_;
};

asio::awaitable<std::expected<audit_server::ContentAnalysis, std::string>> analyze_for_audit(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager, OutcomeQuestion ask, std::string text) {
  auto outcome = co_await manager->analyze_content(std::move(text));
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return audit_analysis_of(std::move(*outcome), ask);
}

}  // namespace

std::shared_ptr<proxy::ProxyPipeline> proxy_pipeline_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerProxyPipeline>(std::move(manager));
}

audit_server::ContentAnalysis audit_analysis_of(pipeline_host::AnalysisOutcome outcome,
                                                const OutcomeQuestion& ask) {
  audit_server::ContentAnalysis analysis;
  analysis.blocks = outcome.verdict == pipeline_host::Verdict::block;
  analysis.score = outcome.score;
  for (const pipeline_host::ReasonDetail& reason : outcome.reasons) {
    if (reason.kind != pipeline_host::ReasonDetail::Kind::sensitive) continue;
    analysis.sensitive_entities.insert(analysis.sensitive_entities.end(), reason.entities.begin(),
                                       reason.entities.end());
  }
  if (ask) {
    // The question shows the whole outcome, which the audit path never reads.
    auto shown = std::make_shared<const pipeline_host::AnalysisOutcome>(std::move(outcome));
    analysis.ask_user = [ask, shown](std::string flow_id) { return ask(std::move(flow_id), *shown); };
  }
  return analysis;
}

decltype(audit_server::AuditServices::analyze_content) content_analysis_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager, OutcomeQuestion ask) {
  if (!manager) return {};
  return [manager = std::move(manager), ask = std::move(ask)](std::string text) {
    return analyze_for_audit(manager, ask, std::move(text));
  };
}

data_service::SettingReconcile setting_reconcile_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager, const proxy::ProxyState& proxy,
    const platform::webview::AppHandle& app, runtime::Runtime& runtime) {
  if (!manager) return {};
  return [manager = std::move(manager), running = proxy.running, app, &runtime](
             config::SettingKey key, const config::AppConfig& updated) -> config::DesktopResult<void> {
    if (!pipeline_host::setting_reconciles_pipeline(key)) return {};
    auto reconciled = runtime.block_on(pipeline_host::reconcile_native_pipeline(
        *manager, running->load(), updated, pipeline_host::application_config_sources(app.path())));
    if (!reconciled) return std::unexpected(config::DesktopError::failed(std::move(reconciled).error()));
    return {};
  };
}

platform::webview::WindowSpec popup_window_spec(monitoring::PopupWindow window) {
  platform::webview::WindowSpec spec =
      pipeline_host::popup_window(std::move(window.label), std::move(window.url));
  spec.title = std::move(window.title);
  spec.inner_size = window.inner_size;
  return spec;
}

}  // namespace taviscor::desktop
