#pragma once

// The health of the transparent-proxy extension's local proxy. The
// extension reports "extension.proxy_unreachable" and
// "extension.proxy_recovered"; the privileged helper's watchdog (a root
// peer) asks with "helper.proxy_stop_requested". An unreachable report arms
// a 61 s timer; when the proxy is still unreachable then (more than 60 s),
// or at once when the helper asks, the proxy is stopped through the
// application's stop path, the pages are told and a system-error pop-up
// opens.
//
// Every state change bumps the tracker's generation; a timer acts only when
// the generation it was armed with is still current, so nothing cancels a
// timer: a newer report makes it stale.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/monitoring/monitoring.hpp"

namespace taviscor::desktop::monitoring {

inline constexpr std::uint64_t kUnreachableThresholdSecs = 60;
inline constexpr std::uint64_t kForceStopWaitSecs = 61;

struct ExtensionProxyHealthAction {
  enum class Kind { noop, notify_unavailable, notify_recovered, stop_proxy_requested };
  Kind kind = Kind::noop;
  std::uint64_t generation = 0;  // the new generation of notify_unavailable

  // "Noop", "NotifyUnavailable { generation: 3 }", "NotifyRecovered",
  // "StopProxyRequested".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ExtensionProxyHealthAction&, const ExtensionProxyHealthAction&) = default;
};

// The tracker's decision for one report, with the state it left.
struct HealthDecision {
  ExtensionProxyHealthAction action;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> unavailable_since;  // Unix seconds
};

// One per monitoring server, shared by its connections and timers. Safe for
// concurrent use; the lock is held only for a decision.
class ExtensionHealthTracker {
 public:
  // Applies the report `code` at `now_secs` (exact comparison of the three
  // codes; any other is a no-op).
  [[nodiscard]] HealthDecision apply(std::string_view code, std::uint64_t now_secs);
  // A timer armed with `generation` stops the proxy only while that
  // generation is current, the proxy is unavailable, and it has been so for
  // at least 61 s at `now_secs` (a clock set back counts as no time).
  [[nodiscard]] bool timer_should_stop(std::uint64_t generation, std::uint64_t now_secs);

  [[nodiscard]] HealthDecision state();

 private:
  common::Mutex mutex_;
  std::optional<std::uint64_t> unavailable_since_ TAVISCOR_GUARDED_BY(mutex_);
  std::uint64_t generation_ TAVISCOR_GUARDED_BY(mutex_) = 0;
};

// Handles one extension proxy event from a peer with `peer_uid`: logs it,
// lets the tracker decide, tells the pages, arms the timer or starts the
// forced stop. A stop request counts only from root (the privileged
// helper); from any other peer it is logged and ignored. Never fails.
void handle_extension_proxy_health_event(const std::shared_ptr<ServerShared>& shared, std::string_view code,
                                         std::string_view message_id, std::string_view current_signal,
                                         std::uint32_t peer_uid);

// Starts the force-stop timer task for `generation`.
void spawn_extension_proxy_force_stop_timer(const std::shared_ptr<ServerShared>& shared,
                                            std::uint64_t generation);

// The forced stop: tells the pages, runs the proxy's stop path with the mode
// the proxy was started with, calls telemetry's hook, opens the
// system-error pop-up (without waiting for it) and sends the stopped
// "proxy:status". A stop asked for while another one runs is skipped.
[[nodiscard]] asio::awaitable<void> stop_extension_proxy_due_to_unreachable(
    std::shared_ptr<ServerShared> shared);

// The system-error pop-up's window: label "system-error-" + Unix
// nanoseconds, "popup.html?system_error=1&title=...&message=..." with both
// texts percent-encoded, "Taviscor System Error", 560 by 360.
[[nodiscard]] PopupWindow system_error_window(std::int64_t unix_nanos);

}  // namespace taviscor::desktop::monitoring
