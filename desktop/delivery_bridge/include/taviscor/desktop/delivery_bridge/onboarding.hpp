#pragma once

// The onboarding wizard's three set-up commands: each runs one host action
// (two for the network extension) on the component the layout names,
// outside the engine, with a fresh helper-ready flag. The answer is nothing,
// or the failure's text: the resolver's, the missing key's, or the fixed
// label of the host action's error kind ("platform error", "path not
// found"). Blocking: run them on the blocking pool.

#include <expected>
#include <memory>
#include <string>

#include "taviscor/desktop/delivery_bridge/host.hpp"

namespace taviscor::desktop::delivery_bridge {

[[nodiscard]] std::expected<void, std::string> run_onboarding_helper_setup(
    std::shared_ptr<const DeliveryHost> host);
[[nodiscard]] std::expected<void, std::string> run_onboarding_certificate_setup(
    std::shared_ptr<const DeliveryHost> host);
[[nodiscard]] std::expected<void, std::string> run_onboarding_network_extension_setup(
    std::shared_ptr<const DeliveryHost> host);

}  // namespace taviscor::desktop::delivery_bridge
