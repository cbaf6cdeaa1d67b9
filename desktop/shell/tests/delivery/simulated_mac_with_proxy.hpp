#pragma once

// The delivery bridge's simulated Mac with the proxy's certificate and secret
// steps handed to its host as the application hands them, so that the flows
// trust the sidecar's real CA and keep the rendezvous secret in the keychain.

#include "taviscor/desktop/delivery_bridge/testing/simulated_mac.hpp"
#include "taviscor/desktop/shell/proxy_steps.hpp"

namespace taviscor::desktop {

class SimulatedMacWithProxy : public delivery_bridge::testing::SimulatedMac {
 public:
  SimulatedMacWithProxy() { hand_proxy_steps(*host(), env(), app().path()); }
};

}  // namespace taviscor::desktop
