#pragma once

// The delivery flows: the start-up bootstrap, the proxy-start gate, the
// daily update check and the development reset. Each prepares its own
// engine over the resolved layout, shares the installer window and the prompt, publishes delivered paths
// only through `apply_delivery_runtime_state` and reports failures only
// through `report_delivery_step_failure`. Two executions on one delivery
// root never interleave: the engine's root lock makes the second wait.

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "taviscor/desktop/delivery_bridge/host.hpp"
#include "taviscor/observability/crash_reporting.hpp"

namespace taviscor::desktop::delivery_bridge {

// Starts the start-up delivery task at most once per process. On success it
// starts the daily check (unless production uses local files), closes the
// installer window and calls the host's `bootstrap_succeeded`; on failure it
// reports "desktop.startup.delivery_bootstrap_failed", brings the installer
// window to the front and ends the process with status 1.
void spawn_delivery_bootstrap_once(std::shared_ptr<const DeliveryHost> host,
                                   std::shared_ptr<observability::Observability> observability);

// One bootstrap run; every failure is reported before the text comes back.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> bootstrap_delivery_with_options_async(
    std::shared_ptr<const DeliveryHost> host, bool force_installer);

// The proxy start's gate: repairs what is missing or damaged (with the
// installer window, at most two attempts, never a prompt), defers optional
// updates, and publishes the paths; the error text ends the proxy start.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> ensure_delivery_ready_for_proxy_start(
    std::shared_ptr<const DeliveryHost> host);

// The development reset (`reset_dev_delivery_install`): stops protection,
// removes what delivery installed (the helper's secret, CA set-ups and
// certificate, the helper, the log folder, the delivery root), forgets the
// runtime state and runs the bootstrap again with the installer window
// forced. Refused in production; stops at the first failure, reported.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> reset_dev_delivery_install(
    std::shared_ptr<const DeliveryHost> host);

// The daily check: a pass every `host->periodic_interval`, the first one
// interval after the start.
void spawn_periodic_update_check(std::shared_ptr<const DeliveryHost> host);
[[nodiscard]] asio::awaitable<void> check_and_apply_updates_background(
    std::shared_ptr<const DeliveryHost> host);

}  // namespace taviscor::desktop::delivery_bridge
