#pragma once

// The pipeline host in the forms the other subsystems declare for it: the
// proxy's start step and stop, the audit server's content analysis, the
// settings' reconcile after a detection setting changed, and the pop-up
// window monitoring opens.

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "taviscor/desktop/audit_server/audit_server.hpp"
#include "taviscor/desktop/data_service/settings_commands.hpp"
#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/desktop/pipeline_host/decision_popup.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/proxy/proxy_state.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/runtime/runtime.hpp"

namespace taviscor::desktop {

// The proxy's engine steps over `manager`, logging to the application log.
[[nodiscard]] std::shared_ptr<proxy::ProxyPipeline> proxy_pipeline_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager);

// Asks the person about one outcome (the decision pop-up's prompt):
// "allow", "encode" or "block".
using OutcomeQuestion =
    std::function<asio::awaitable<std::string>(std::string flow_id, pipeline_host::AnalysisOutcome outcome)>;

// The audit path's record of `outcome`, whose question goes to `ask` with
// this outcome (none: answered "block").
[[nodiscard]] audit_server::ContentAnalysis audit_analysis_of(pipeline_host::AnalysisOutcome outcome,
                                                              const OutcomeQuestion& ask);

// The audit server's analysis over `manager`, each outcome read into the
// audit path's record with its question put to `ask`; empty without a
// manager.
[[nodiscard]] decltype(audit_server::AuditServices::analyze_content) content_analysis_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager, OutcomeQuestion ask);

// The settings' reconcile over `manager`, with the proxy's running flag read
// when a detection setting is saved and the configuration file found through
// `app`'s paths; waits on `runtime`. Empty without a manager.
[[nodiscard]] data_service::SettingReconcile setting_reconcile_of(
    std::shared_ptr<pipeline_host::NativePipelineManager> manager, const proxy::ProxyState& proxy,
    const platform::webview::AppHandle& app, runtime::Runtime& runtime);

// Monitoring's pop-up as a window of the pop-up page: the decision pop-up's
// window with monitoring's label, address, title and size.
[[nodiscard]] platform::webview::WindowSpec popup_window_spec(monitoring::PopupWindow window);

}  // namespace taviscor::desktop
