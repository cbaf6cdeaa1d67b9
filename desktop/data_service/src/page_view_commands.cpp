#include "taviscor/desktop/data_service/page_view_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "taviscor/platform/webview/args.hpp"
#include "taviscor/store/views/pages.hpp"

namespace taviscor::desktop::data_service {
namespace {

using platform::webview::ArgType;
using platform::webview::CommandCall;

template <typename T>
using Read = std::expected<T, std::string>;

std::string store_text(const store::StoreError& error) { return std::string(error.message()); }

// The view's JSON text, which the page gets as the store wrote it.
template <typename View>
TextAnswer view_json(const View& view) {
  return platform::webview::JsonText{store::views::to_json(view)};
}

// One field of an argument record: by name from an object, by position from
// an array; none when absent or null.
class RecordArg {
 public:
  RecordArg(const CommandCall& call, std::string name, const nlohmann::json& value)
      : call_(call), name_(std::move(name)), value_(value) {}

  Read<const nlohmann::json*> field(std::string_view key, std::size_t position, ArgType type) const {
    const nlohmann::json* found = nullptr;
    if (value_.is_object()) {
      if (auto it = value_.find(key); it != value_.end()) found = &*it;
    } else if (position < value_.size()) {
      found = &value_[position];
    }
    if (found == nullptr || found->is_null()) return nullptr;
    const bool fits = type == ArgType::string    ? found->is_string()
                      : type == ArgType::integer ? found->is_number_integer()
                                                 : true;
    if (!fits) return std::unexpected(platform::webview::wrong_arg_type_text(call_.name, path(key), type));
    return found;
  }
  Read<std::optional<std::string>> text(std::string_view key, std::size_t position) const {
    auto found = field(key, position, ArgType::string);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::optional<std::string>();
    return std::optional<std::string>((*found)->get<std::string>());
  }
  Read<std::optional<std::int64_t>> integer(std::string_view key, std::size_t position) const {
    auto found = field(key, position, ArgType::integer);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::optional<std::int64_t>();
    if ((*found)->is_number_unsigned() &&
        (*found)->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(platform::webview::wrong_arg_type_text(call_.name, path(key), ArgType::integer));
    }
    return std::optional<std::int64_t>((*found)->get<std::int64_t>());
  }
  Read<std::uint64_t> required_unsigned(std::string_view key, std::size_t position) const {
    auto found = field(key, position, ArgType::integer);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::unexpected(platform::webview::missing_arg_text(call_.name, path(key)));
    // Text parsed from a page gives unsigned numbers; values built in code
    // may hold a non-negative signed one.
    if (!(*found)->is_number_unsigned() && (*found)->get<std::int64_t>() < 0) {
      return std::unexpected("command " + call_.name + ": argument " + path(key) +
                             " must be a non-negative integer");
    }
    return (*found)->get<std::uint64_t>();
  }

 private:
  std::string path(std::string_view key) const { return name_ + "." + std::string(key); }

  const CommandCall& call_;
  std::string name_;
  const nlohmann::json& value_;
};

// The record argument `key`: none when absent or null; an object or an array.
Read<std::optional<RecordArg>> record_arg(const CommandCall& call, std::string_view key) {
  if (!call.args.is_object())
    return std::unexpected("command " + call.name + ": arguments must be a JSON object");
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<RecordArg>();
  if (!it->is_object() && !it->is_array()) {
    return std::unexpected(platform::webview::wrong_arg_type_text(call.name, key, ArgType::object));
  }
  return std::optional<RecordArg>(RecordArg(call, std::string(key), *it));
}

Read<std::optional<std::string>> text_arg(const CommandCall& call, std::string_view key) {
  auto value = platform::webview::optional_string_arg(call, key);
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

}  // namespace

Read<store::inputs::AuditPageFilters> read_audit_filters(const CommandCall& call) {
  store::inputs::AuditPageFilters filters;
  auto record = record_arg(call, "filters");
  if (!record) return std::unexpected(record.error());
  if (!*record) return filters;
  const RecordArg& arg = **record;
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"app_name", &filters.app_name},
      {"host", &filters.host},
      {"audit_type", &filters.audit_type},
      {"decision", &filters.decision},
  };
  std::size_t position = 0;
  for (const auto& [key, slot] : texts) {
    auto value = arg.text(key, position++);
    if (!value) return std::unexpected(value.error());
    *slot = std::move(*value);
  }
  auto from = arg.integer("from_timestamp_ms", position++);
  if (!from) return std::unexpected(from.error());
  filters.from_timestamp_ms = *from;
  auto to = arg.integer("to_timestamp_ms", position++);
  if (!to) return std::unexpected(to.error());
  filters.to_timestamp_ms = *to;
  return filters;
}

Read<store::inputs::LiveMonitoringPageFilters> read_live_filters(const CommandCall& call) {
  store::inputs::LiveMonitoringPageFilters filters;
  auto record = record_arg(call, "filters");
  if (!record) return std::unexpected(record.error());
  if (!*record) return filters;
  auto signal = (*record)->text("signal", 0);
  if (!signal) return std::unexpected(signal.error());
  auto status = (*record)->text("status", 1);
  if (!status) return std::unexpected(status.error());
  filters.signal = std::move(*signal);
  filters.status = std::move(*status);
  return filters;
}

Read<std::optional<store::inputs::ListPaginationInput>> read_pagination(const CommandCall& call) {
  auto record = record_arg(call, "pagination");
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<store::inputs::ListPaginationInput>();
  auto page = (*record)->required_unsigned("page", 0);
  if (!page) return std::unexpected(page.error());
  auto page_size = (*record)->required_unsigned("page_size", 1);
  if (!page_size) return std::unexpected(page_size.error());
  return std::optional<store::inputs::ListPaginationInput>({.page = *page, .page_size = *page_size});
}

TextAnswer get_tray_window_view(const store::views::ReadModel& reads,
                                const store::views::ProxyRuntime& proxy) {
  // The read model prunes first and corrects the protection status itself.
  auto view = reads.get_tray_window_view(proxy);
  if (!view) return std::unexpected(store_text(view.error()));
  return view_json(*view);
}

TextAnswer get_dashboard_page_view(const store::views::ReadModel& reads,
                                   const store::views::ProxyRuntime& proxy) {
  if (auto pruned = reads.prune_live_data(); !pruned) return std::unexpected(store_text(pruned.error()));
  auto view = reads.get_dashboard_page_view();
  if (!view) return std::unexpected(store_text(view.error()));
  store::views::sync_monitoring_kpi_statuses(proxy.sidecar_running(), view->kpis);
  return view_json(*view);
}

TextAnswer get_audits_page_view(const store::views::ReadModel& reads, const store::views::ProxyRuntime& proxy,
                                const CommandCall& call) {
  auto filters = read_audit_filters(call);
  if (!filters) return std::unexpected(filters.error());
  auto selected = text_arg(call, "selectedAuditId");
  if (!selected) return std::unexpected(selected.error());
  auto pagination = read_pagination(call);
  if (!pagination) return std::unexpected(pagination.error());
  auto view = reads.get_audits_page_view(*filters, *selected, *pagination);
  if (!view) return std::unexpected(store_text(view.error()));
  store::views::sync_monitoring_kpi_statuses(proxy.sidecar_running(), view->kpis);
  return view_json(*view);
}

TextAnswer get_live_monitoring_page_view(const store::views::ReadModel& reads,
                                         const store::views::ProxyRuntime& proxy, const CommandCall& call) {
  std::optional<std::string> selections[3];
  const std::string_view keys[] = {"selectedLiveId", "selectedPreviewType", "selectedPreviewId"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = text_arg(call, keys[i]);
    if (!value) return std::unexpected(value.error());
    selections[i] = std::move(*value);
  }
  auto filters = read_live_filters(call);
  if (!filters) return std::unexpected(filters.error());
  auto pagination = read_pagination(call);
  if (!pagination) return std::unexpected(pagination.error());
  const store::inputs::ListPaginationInput paging =
      pagination->value_or(store::inputs::ListPaginationInput{});
  if (auto pruned = reads.prune_live_data(); !pruned) return std::unexpected(store_text(pruned.error()));
  auto view = reads.get_live_monitoring_page_view(selections[0], selections[1], selections[2], *filters,
                                                  paging.page, paging.page_size);
  if (!view) return std::unexpected(store_text(view.error()));
  store::views::sync_monitoring_kpi_statuses(proxy.sidecar_running(), view->kpis);
  return view_json(*view);
}

TextAnswer get_settings_page_view(const store::views::ReadModel& reads,
                                  const store::views::ProxyRuntime& proxy) {
  auto view = reads.get_settings_page_view(proxy);
  if (!view) return std::unexpected(store_text(view.error()));
  return view_json(*view);
}

TextAnswer get_policies_page_view(const store::views::ReadModel& reads) {
  auto view = reads.get_policies_page_view();
  if (!view) return std::unexpected(store_text(view.error()));
  return view_json(*view);
}

}  // namespace taviscor::desktop::data_service
