#pragma once

// Test support: the frame of the small host programs the browser tests
// drive, on the webview layer. Such a program serves PAGES_DIR with its
// folders below ROOT_DIR, prints "TEST-HOST-READY <addresses file>" once set
// up, and runs until a command ends it.

#include <string>

#include "taviscor/platform/webview/app.hpp"

namespace taviscor::testing {

// The context of a test host: its pages, its folders below `root_dir`, the
// main capability and one hidden "main" window on index.html.
[[nodiscard]] platform::webview::AppContext test_host_context(std::string product_name,
                                                              std::string identifier, std::string pages_dir,
                                                              std::string root_dir);

// Prints the line the browser tests wait for, naming the addresses file.
void announce_test_host_ready(const platform::webview::AppHandle& app);

// Builds the application and runs it. Like the desktop shell, the loop never
// ends on its own (only an explicit exit ends it); with `close_hides`,
// closing a window hides it. Gives the exit status, 1 when the application
// could not be built or run (with the reason on standard error).
[[nodiscard]] int run_test_host(platform::webview::Builder& builder, platform::webview::AppContext context,
                                bool close_hides);

}  // namespace taviscor::testing
