#include "taviscor/platform/webview/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

namespace taviscor::platform::webview {

PermissionSet main_capability() {
  PermissionSet set;
  set.identifier = "main-capability";
  set.window_labels = {"main", "desktop", "delivery-installer", "block-alert-*", "system-error-*"};
  set.operations = {
      // application (8)
      "app:hide",
      "app:name",
      "app:version",
      "app:identifier",
      "app:bundle_type",
      "app:framework_version",
      "app:register_listener",
      "app:remove_listener",
      // events (4)
      "event:listen",
      "event:unlisten",
      "event:emit",
      "event:emit_to",
      // windows (32)
      "window:close",
      "window:hide",
      "window:show",
      "window:focus",
      "window:set_position",
      "window:start_dragging",
      "window:toggle_maximize",
      "window:title",
      "window:theme",
      "window:scale_factor",
      "window:inner_position",
      "window:outer_position",
      "window:inner_size",
      "window:outer_size",
      "window:cursor_position",
      "window:current_monitor",
      "window:primary_monitor",
      "window:available_monitors",
      "window:monitor_from_point",
      "window:list",
      "window:is_always_on_top",
      "window:is_closable",
      "window:is_decorated",
      "window:is_enabled",
      "window:is_focused",
      "window:is_fullscreen",
      "window:is_maximizable",
      "window:is_maximized",
      "window:is_minimizable",
      "window:is_minimized",
      "window:is_resizable",
      "window:is_visible",
      // webviews (6)
      "webview:list",
      "webview:show",
      "webview:hide",
      "webview:position",
      "webview:size",
      "webview:toggle_devtools",
      // paths (8)
      "path:resolve_directory",
      "path:resolve",
      "path:normalize",
      "path:join",
      "path:dirname",
      "path:extname",
      "path:basename",
      "path:is_absolute",
      // images (5)
      "image:new",
      "image:from_bytes",
      "image:from_path",
      "image:rgba",
      "image:size",
      // menus (22)
      "menu:new",
      "menu:default",
      "menu:append",
      "menu:prepend",
      "menu:insert",
      "menu:remove",
      "menu:remove_at",
      "menu:items",
      "menu:get",
      "menu:popup",
      "menu:text",
      "menu:set_text",
      "menu:is_enabled",
      "menu:set_enabled",
      "menu:is_checked",
      "menu:set_checked",
      "menu:set_accelerator",
      "menu:set_icon",
      "menu:set_as_app_menu",
      "menu:set_as_window_menu",
      "menu:set_as_help_menu",
      "menu:set_as_window_list_menu",
      // tray (11)
      "tray:new",
      "tray:get_by_id",
      "tray:remove_by_id",
      "tray:set_icon",
      "tray:set_icon_as_template",
      "tray:set_menu",
      "tray:set_title",
      "tray:set_tooltip",
      "tray:set_visible",
      "tray:set_show_menu_on_left_click",
      "tray:set_temp_dir_path",
      // resources (1)
      "resources:close",
      // file system (24), inside the file-system scope only
      "fs:open",
      "fs:read",
      "fs:read_dir",
      "fs:read_file",
      "fs:read_text_file",
      "fs:read_text_file_lines",
      "fs:read_text_file_lines_next",
      "fs:stat",
      "fs:lstat",
      "fs:fstat",
      "fs:exists",
      "fs:seek",
      "fs:create",
      "fs:write",
      "fs:write_file",
      "fs:write_text_file",
      "fs:truncate",
      "fs:ftruncate",
      "fs:mkdir",
      "fs:copy_file",
      "fs:rename",
      "fs:remove",
      "fs:watch",
      "fs:unwatch",
      // shell (2)
      "shell:execute",
      "shell:open",
      // SQL (4)
      "sql:load",
      "sql:execute",
      "sql:select",
      "sql:close",
      // updater (4)
      "updater:check",
      "updater:download",
      "updater:install",
      "updater:download_and_install",
  };
  set.bound_events = {{"block-decision://", "block-alert-"}};
  ShellScope scope;
  scope.name = "proxy-sidecar";
  scope.path = "resources/proxy-sidecar";
  scope.args = {
      {"all", ""},
      {"--lb-port", ""},
      {"", R"(^\d{1,5}$)"},
      {"--rendezvous-url", ""},
      {"", R"(^ws://127\.0\.0\.1:\d{1,5}$)"},
      {"--use-rendezvous", ""},
      {"", R"(^(true|false)$)"},
      {"--prod-mode", ""},
      {"", R"(^(true|false)$)"},
      {"--mode", ""},
      {"", R"(^(regular|local|extension)$)"},
      {"--db-path", ""},
      {"", R"(^[\w/\-. ]+\.db$)"},
  };
  set.shell_scope = std::move(scope);
  set.open_link_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  return set;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with "*" only: greedy match with backtracking to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<void> check_operation(const PermissionSet& set, std::string_view operation,
                             std::string_view window_label) {
  const bool admitted = std::any_of(set.window_labels.begin(), set.window_labels.end(),
                                    [&](const std::string& p) { return label_matches(p, window_label); });
  if (!admitted) {
    return std::unexpected(
        AppError{fmt::format("operation {} is not allowed for window {}", operation, window_label)});
  }
  if (std::find(set.operations.begin(), set.operations.end(), operation) == set.operations.end()) {
    return std::unexpected(AppError{fmt::format("operation {} is not allowed", operation)});
  }
  return {};
}

Result<void> check_emit(const PermissionSet& set, std::string_view event, std::string_view window_label) {
  for (const EventBinding& b : set.bound_events) {
    if (!event.starts_with(b.event_prefix)) continue;
    const std::string_view id = event.substr(b.event_prefix.size());
    const bool own =
        window_label.starts_with(b.window_prefix) && window_label.substr(b.window_prefix.size()) == id;
    if (!own) {
      return std::unexpected(AppError{fmt::format("window {} may not emit {}", window_label, event)});
    }
  }
  return {};
}

namespace {
bool matches_pattern(const std::string& pattern, const std::string& text) {
  // RE2: linear time whatever the page sends.
  const RE2 re(pattern, RE2::Quiet);
  return re.ok() && RE2::PartialMatch(text, re);
}
}  // namespace

Result<void> check_shell_execute(const PermissionSet& set, std::string_view program,
                                 const std::vector<std::string>& args) {
  if (!set.shell_scope || program != set.shell_scope->name) {
    return std::unexpected(AppError{fmt::format("program {} is not in the shell scope", program)});
  }
  const auto& rules = set.shell_scope->args;
  if (args.size() != rules.size()) {
    return std::unexpected(AppError{"arguments do not match the shell scope"});
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const bool ok =
        rules[i].fixed.empty() ? matches_pattern(rules[i].pattern, args[i]) : args[i] == rules[i].fixed;
    if (!ok)
      return std::unexpected(AppError{fmt::format("argument {} does not match the shell scope", i + 1)});
  }
  return {};
}

Result<void> check_open_link(const PermissionSet& set, std::string_view url) {
  if (set.open_link_pattern.empty() || !matches_pattern(set.open_link_pattern, std::string(url))) {
    return std::unexpected(AppError{"this link may not be opened"});
  }
  return {};
}

}  // namespace taviscor::platform::webview
