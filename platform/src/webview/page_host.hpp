#pragma once

// The loopback page host: serves the pages and carries each page's socket.

#include <memory>

#include "webview/app_core.hpp"

namespace taviscor::platform::webview {

// Listens on 127.0.0.1 (the context's port, or an ephemeral one) on a thread
// of its own and feeds `core`. Fails when it cannot listen or draw its token.
[[nodiscard]] Result<std::shared_ptr<PageSink>> start_page_host(const std::shared_ptr<AppCore>& core);

// The page-side script every page loads from "/__taviscor/bridge.js".
extern const char* const kBridgeScript;

}  // namespace taviscor::platform::webview
