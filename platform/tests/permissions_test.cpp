/*
 * Checks what the main capability grants and refuses: operations by window label, events a window
 * may emit, arguments for the sidecar command, and links to open. Each test builds a fresh set
 * from main_capability and asks the check functions, where a value means allowed and an error
 * means refused. Granted and refused inputs often differ in one detail, so that a loosened rule
 * shows up.
 */
#include "taviscor/platform/webview/permissions.hpp"

#include <set>

#include <gtest/gtest.h>

namespace taviscor::platform::webview {
namespace {

TEST(Permissions, MainCapabilityGrants131DistinctOperations) {
  const PermissionSet set = main_capability();
  EXPECT_EQ(set.identifier, "main-capability");
  EXPECT_EQ(set.operations.size(), 131u);
  // A std::set drops repeats, so an equal size proves that no operation is listed twice.
  EXPECT_EQ(std::set<std::string>(set.operations.begin(), set.operations.end()).size(), 131u);
}

TEST(Permissions, OperationsByWindowLabel) {
  const PermissionSet set = main_capability();
  struct Row {
    std::string operation;
    std::string label;
    bool allowed;
  };
  // Both the operation and the label have to match: "main" may listen to events but not set its
  // size, and "stranger" may not even show itself.
  const std::vector<Row> rows = {
      {"window:show", "block-alert-flow-1-123", true},
      {"window:close", "system-error-9", true},
      {"window:start_dragging", "block-alert-x", true},
      {"event:emit", "block-alert-x", true},
      {"event:listen", "main", true},
      {"window:show", "desktop", true},
      {"window:show", "delivery-installer", true},
      {"window:show", "block-alert-", true},  // "*" matches the empty run too
      {"window:show", "stranger", false},
      {"window:show", "xblock-alert-1", false},
      {"window:show", "main2", false},
      // never granted, in any window
      {"window:set_size", "main", false},
      {"window:set_title", "desktop", false},
      {"window:create", "main", false},
      {"webview:create", "main", false},
      {"shell:spawn", "main", false},
      {"shell:kill", "main", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation + " " + row.label);
    EXPECT_EQ(check_operation(set, row.operation, row.label).has_value(), row.allowed);
  }
}

TEST(Permissions, LabelPatterns) {
  // The first star takes "-x-" and the second "-y-". Text outside the stars must match up to the
  // end of the label, which is why "a*b" refuses "a-x-c".
  EXPECT_TRUE(label_matches("a*b*c", "a-x-b-y-c"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_FALSE(label_matches("a*b", "a-x-c"));
  EXPECT_FALSE(label_matches("main", "main-2"));
}

TEST(Permissions, DecisionEventsOnlyFromTheirPopup) {
  const PermissionSet set = main_capability();
  EXPECT_TRUE(check_emit(set, "block-decision://r1", "block-alert-r1").has_value());
  EXPECT_FALSE(check_emit(set, "block-decision://r1", "block-alert-r2").has_value());
  EXPECT_FALSE(check_emit(set, "block-decision://r1", "block-alert-r1x").has_value());
  EXPECT_FALSE(check_emit(set, "block-decision://r1", "main").has_value());
  EXPECT_TRUE(check_emit(set, "anything:else", "main").has_value());
}

TEST(Permissions, ShellScopeChecksEachArgument) {
  const PermissionSet set = main_capability();
  // Flags sit at odd indexes from 1 and their values follow them; the index in the rows below
  // points into this list.
  const std::vector<std::string> good = {"all",
                                         "--lb-port",
                                         "8080",
                                         "--rendezvous-url",
                                         "ws://127.0.0.1:9009",
                                         "--use-rendezvous",
                                         "false",
                                         "--prod-mode",
                                         "true",
                                         "--mode",
                                         "regular",
                                         "--db-path",
                                         "/Users/a b/Library/taviscor.db"};
  EXPECT_TRUE(check_shell_execute(set, "proxy-sidecar", good).has_value());
  struct Row {
    std::size_t index;
    std::string value;
  };
  const std::vector<Row> bad = {
      {2, "80a"},
      {2, "123456"},
      {4, "ws://10.0.0.1:9009"},
      {6, "yes"},
      {10, "local;rm"},
      {12, "/tmp/x.db; rm -rf /"},
      {12, "/tmp/x.sqlite"},
      {0, "ALL"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.value);
    // A fresh copy per row, so that a refusal can come from this one value alone.
    auto args = good;
    args[row.index] = row.value;
    EXPECT_FALSE(check_shell_execute(set, "proxy-sidecar", args).has_value());
  }
  auto swapped = good;
  // The flags trade places while the values stay, which shows that arguments are checked by
  // position.
  std::swap(swapped[1], swapped[3]);
  EXPECT_FALSE(check_shell_execute(set, "proxy-sidecar", swapped).has_value());
  EXPECT_FALSE(check_shell_execute(set, "bash", good).has_value());
  // A valid beginning is not enough; the whole list has to be there.
  EXPECT_FALSE(check_shell_execute(set, "proxy-sidecar", {"all"}).has_value());
}

TEST(Permissions, OpenLinks) {
  const PermissionSet set = main_capability();
  for (const char* ok : {"https://taviscor.example/docs", "http://a.b", "mailto:help@x.y", "tel:12345"}) {
    EXPECT_TRUE(check_open_link(set, ok).has_value()) << ok;
  }
  for (const char* no :
       {"file:///etc/passwd", "javascript:alert(1)", "https://", "ftp://x.y/z", "smb://host/share"}) {
    EXPECT_FALSE(check_open_link(set, no).has_value()) << no;
  }
}

}  // namespace
}  // namespace taviscor::platform::webview
