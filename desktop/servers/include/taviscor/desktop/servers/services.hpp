#pragma once

// Start points of subsystems the shell starts at start-up: the monitoring
// socket server and the policy control server. Each returns at once.

#include <filesystem>

#include "taviscor/runtime/sync.hpp"
#include "taviscor/platform/webview/app.hpp"

namespace taviscor::desktop {

// The subscriber list of the policy control socket.
struct PolicyControlState {
  PolicyControlState() = default;
  PolicyControlState(PolicyControlState&&) noexcept {}
  runtime::AsyncMutex subscribers_lock;
};

void spawn_monitoring_ingest_server(const platform::webview::AppHandle& app, const std::filesystem::path& socket);
void run_policy_control_server(const platform::webview::AppHandle& app, const std::filesystem::path& socket);

}  // namespace taviscor::desktop
