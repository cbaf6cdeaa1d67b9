#pragma once

// The six page views the windows poll: the tray window, the dashboard, the
// audits page, the live monitoring page, the settings page and the policies
// page. Each reads only (the tray, dashboard and live monitoring views first
// remove live data older than five minutes), corrects the view's runtime
// status from `proxy`, and answers the view as the store's JSON text (handed
// to the page unparsed) or the store's error text. Blocking: run on the
// blocking pool.
//
//   auto answer = get_audits_page_view(reads, proxy, call);

#include "taviscor/desktop/data_service/settings_commands.hpp"
#include "taviscor/store/views/protection.hpp"
#include "taviscor/store/views/read_model.hpp"

namespace taviscor::desktop::data_service {

// No arguments.
[[nodiscard]] TextAnswer get_tray_window_view(const store::views::ReadModel& reads,
                                              const store::views::ProxyRuntime& proxy);
[[nodiscard]] TextAnswer get_dashboard_page_view(const store::views::ReadModel& reads,
                                                 const store::views::ProxyRuntime& proxy);
// {filters?, selectedAuditId?, pagination?}
[[nodiscard]] TextAnswer get_audits_page_view(const store::views::ReadModel& reads,
                                              const store::views::ProxyRuntime& proxy,
                                              const platform::webview::CommandCall& call);
// {selectedLiveId?, selectedPreviewType?, selectedPreviewId?, filters?, pagination?}
[[nodiscard]] TextAnswer get_live_monitoring_page_view(const store::views::ReadModel& reads,
                                                       const store::views::ProxyRuntime& proxy,
                                                       const platform::webview::CommandCall& call);
[[nodiscard]] TextAnswer get_settings_page_view(const store::views::ReadModel& reads,
                                                const store::views::ProxyRuntime& proxy);
// {"policy_sets", "rules", "discovered", "policy_defaults"}, each a list.
[[nodiscard]] TextAnswer get_policies_page_view(const store::views::ReadModel& reads);

// --- the arguments, as the pages send them ----------------------------------
// Each record comes as an object (members by name, unknown ones ignored) or
// as an array of every field in declared order; null or absent is "not
// given". A wrong type or a missing required field fails with the text the
// page gets, naming the command and the field.

[[nodiscard]] std::expected<store::inputs::AuditPageFilters, std::string> read_audit_filters(
    const platform::webview::CommandCall& call);
[[nodiscard]] std::expected<store::inputs::LiveMonitoringPageFilters, std::string> read_live_filters(
    const platform::webview::CommandCall& call);
// Both `page` and `page_size` are required unsigned integers when given.
[[nodiscard]] std::expected<std::optional<store::inputs::ListPaginationInput>, std::string> read_pagination(
    const platform::webview::CommandCall& call);

}  // namespace taviscor::desktop::data_service
