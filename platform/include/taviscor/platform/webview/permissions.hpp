#pragma once

// Which windows may use which framework operations, kept as data. The
// application's own commands are outside this set: every window may call them.
// Framework operations (events, window control, shell, ...) pass only when the
// operation is granted and the calling window's label is admitted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/platform/webview/types.hpp"

namespace taviscor::platform::webview {

// An event only one window may emit: "block-decision://X" only from the page of
// "block-alert-X" (the part after each prefix must be equal).
struct EventBinding {
  std::string event_prefix;
  std::string window_prefix;
};

// One argument position of the shell scope: a fixed word, or a value that must
// match `pattern` (ECMAScript regular expression, whole argument).
struct ShellArgRule {
  std::string fixed;
  std::string pattern;  // used when `fixed` is empty
};

// The one program pages may execute, with its exact argument list.
struct ShellScope {
  std::string name;  // "proxy-sidecar"
  std::string path;  // relative to the resource directory
  std::vector<ShellArgRule> args;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> window_labels;  // "*" matches any run of characters
  std::vector<std::string> operations;     // granted operation names ("window:show")
  std::vector<EventBinding> bound_events;
  std::optional<ShellScope> shell_scope;
  std::string open_link_pattern;  // links the shell plugin's open accepts
};

// The permission set the desktop application ships with ("main-capability"):
// 131 operations for "main", "desktop", "delivery-installer", "block-alert-*"
// and "system-error-*".
[[nodiscard]] PermissionSet main_capability();

// `label` against a pattern where "*" matches any run of characters.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);

// Fails with the refusal text the page receives when `window_label` may not
// run `operation`.
[[nodiscard]] Result<void> check_operation(const PermissionSet& set, std::string_view operation,
                                           std::string_view window_label);

// Fails when `event` is bound to another window than `window_label`.
[[nodiscard]] Result<void> check_emit(const PermissionSet& set, std::string_view event,
                                      std::string_view window_label);

// Fails unless `program` is the scoped program and `args` match the scope
// position by position.
[[nodiscard]] Result<void> check_shell_execute(const PermissionSet& set, std::string_view program,
                                               const std::vector<std::string>& args);

// Fails unless `url` matches the open-link pattern.
[[nodiscard]] Result<void> check_open_link(const PermissionSet& set, std::string_view url);

}  // namespace taviscor::platform::webview
