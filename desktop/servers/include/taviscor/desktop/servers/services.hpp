#pragma once

// Start points of subsystems the shell starts at start-up: the monitoring
// socket server. Each returns at once.

#include <filesystem>

#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

void spawn_monitoring_ingest_server(const platform::webview::AppHandle& app, const std::filesystem::path& socket);

}  // namespace taviscor::desktop
