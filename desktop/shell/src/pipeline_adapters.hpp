#pragma once

// The pipeline host's manager in the forms the other subsystems declare for
// it: the proxy's start step and stop, the audit server's content analysis,
// and the settings' reconcile after a detection setting changed.

#include <memory>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/desktop/data_service/settings_commands.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop {

// The proxy's engine steps over `manager`, logging to the application log.
[[nodiscard]] std::shared_ptr<proxy::ProxyPipeline> proxy_pipeline_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager);

// The audit server's analysis over `manager`; empty without one.
[[nodiscard]] decltype(audit_server::AuditServices::analyze_content) content_analysis_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager);

// The settings' reconcile over `manager`, with the proxy's running flag read
// when a detection setting is saved and the configuration file found through
// `app`'s paths; waits on `runtime`. Empty without a manager.
[[nodiscard]] data_service::SettingReconcile setting_reconcile_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager, const proxy::ProxyState& proxy,
    const platform::webview::AppHandle& app, runtime::Runtime& runtime);

}  // namespace taviscor::desktop
