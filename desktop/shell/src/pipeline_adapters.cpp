#include "pipeline_adapters.hpp"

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

}  // namespace

std::shared_ptr<proxy::ProxyPipeline> proxy_pipeline_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerProxyPipeline>(std::move(manager));
}

decltype(audit_server::AuditServices::analyze_content) content_analysis_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager) {
  if (!manager) return {};
  return
      [manager = std::move(manager)](std::string text) { return manager->analyze_content(std::move(text)); };
}

data_service::SettingReconcile setting_reconcile_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager, const proxy::ProxyState& proxy,
    const platform::webview::AppHandle& app, runtime::Runtime& runtime) {
  if (!manager) return {};
  return [manager = std::move(manager), running = proxy.running, app, &runtime](
             std::string_view key, const config::AppConfig& updated) -> std::expected<void, std::string> {
    if (!pipeline_host::setting_reconciles_pipeline(key)) return {};
    return runtime.block_on(pipeline_host::reconcile_native_pipeline(
        *manager, running->load(), updated, pipeline_host::application_config_sources(app.path())));
  };
}

}  // namespace taviscor::desktop
