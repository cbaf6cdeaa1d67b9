#pragma once

// The proxy's certificate and secret steps, as the shell hands them to the
// delivery bridge's host: the sidecar's CA made by the sidecar program in the
// application's resources, that CA trusted through the helper, and the
// rendezvous secret loaded or generated through it.

#include <memory>

#include "taviscor/desktop/delivery_bridge/host.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/webview/paths.hpp"

namespace taviscor::desktop {

void hand_proxy_steps(delivery_bridge::DeliveryHost& host, std::shared_ptr<platform::Env> env,
                      platform::webview::PathResolver paths);

}  // namespace taviscor::desktop
