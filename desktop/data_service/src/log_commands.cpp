#include "taviscor/desktop/data_service/log_commands.hpp"

#include <cstdint>
#include <optional>

#include "taviscor/desktop/store_state/store_state.hpp"
#include "taviscor/platform/webview/args.hpp"
#include "taviscor/store/repos/activity_log.hpp"
#include "taviscor/store/repos/audit.hpp"

namespace taviscor::desktop {
namespace {

using platform::webview::CommandCall;
using Json = nlohmann::ordered_json;

std::expected<const StoreState*, std::string> store_of(const StoreState* store) {
  if (store == nullptr) return std::unexpected(std::string("state not managed: StoreState"));
  return store;
}

// An optional paging argument: absent or null gives `fallback`.
std::expected<std::int64_t, std::string> paging_arg(const CommandCall& call, std::string_view key,
                                                    std::int64_t fallback) {
  auto value = platform::webview::optional_arg(call, key, platform::webview::ArgType::integer);
  if (!value) return std::unexpected(value.error().message);
  if (!value->has_value()) return fallback;
  if ((*value)->is_number_unsigned()) {
    const auto number = (*value)->get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
  } else if ((*value)->get<std::int64_t>() >= 0) {
    return (*value)->get<std::int64_t>();
  }
  return std::unexpected("command " + call.name + ": argument " + std::string(key) +
                         " must be a non-negative integer");
}

std::expected<store::DashboardKpis, std::string> kpis(const StoreState* store_state) {
  auto store = store_of(store_state);
  if (!store) return std::unexpected(store.error());
  auto figures = store::AuditRepo((*store)->store).dashboard_kpis();
  if (!figures) return std::unexpected(std::string(figures.error().message()));
  return *figures;
}

}  // namespace

CommandAnswer get_activity_logs(const StoreState* store_state, const CommandCall& call) {
  auto page = paging_arg(call, "page", 0);
  if (!page) return std::unexpected(page.error());
  auto page_size = paging_arg(call, "pageSize", 20);
  if (!page_size) return std::unexpected(page_size.error());
  auto store = store_of(store_state);
  if (!store) return std::unexpected(store.error());
  // A page far past the end would overflow the offset; it lists nothing.
  if (*page_size != 0 && *page > INT64_MAX / *page_size) return Json::array();
  auto logs = store::AuditRepo((*store)->store).list_activity_logs(*page_size, *page * *page_size);
  if (!logs) return std::unexpected(std::string(logs.error().message()));
  return Json::parse(store::activity_logs_json(*logs));
}

CommandAnswer get_log_detail_by_id(const StoreState* store_state, const CommandCall& call) {
  auto id = platform::webview::required_string_arg(call, "requestId");
  if (!id) return std::unexpected(id.error().message);
  auto store = store_of(store_state);
  if (!store) return std::unexpected(store.error());
  auto log = store::AuditRepo((*store)->store).get_activity_log(*id);
  if (!log) return std::unexpected(std::string(log.error().message()));
  if (!log->has_value()) return std::unexpected(std::string("Log not found"));
  return Json::parse(store::activity_log_json(**log));
}

CommandAnswer get_total_activity_count(const StoreState* store_state, const CommandCall&) {
  auto figures = kpis(store_state);
  if (!figures) return std::unexpected(figures.error());
  return Json(figures->total);
}

CommandAnswer get_blocked_activity_count(const StoreState* store_state, const CommandCall&) {
  auto figures = kpis(store_state);
  if (!figures) return std::unexpected(figures.error());
  return Json(figures->blocked);
}

}  // namespace taviscor::desktop
