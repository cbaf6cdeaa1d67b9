#include "taviscor/desktop/monitoring/health.hpp"

#include <limits>

#include <asio/post.hpp>
#include <utility>

#include <fmt/format.h>

#include "shared.hpp"
#include "taviscor/common/encoding.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/common/thread_annotations.hpp"

namespace taviscor::desktop::monitoring {
namespace {

constexpr std::string_view kHealthTag = "[MonitoringIngest][ExtensionHealth]";
constexpr std::string_view kUnreachable = "extension.proxy_unreachable";
constexpr std::string_view kRecovered = "extension.proxy_recovered";
constexpr std::string_view kStopRequested = "helper.proxy_stop_requested";

constexpr std::string_view kPopupTitle = "Taviscor stopped protection";
constexpr std::string_view kPopupMessage =
    "The local proxy stayed unreachable for more than 60 seconds. Taviscor stopped the proxy so network "
    "traffic "
    "is not left in a broken state.";
constexpr std::string_view kStoppedStatusMessage = "Local proxy stayed unreachable for more than 60 seconds.";

using Kind = ExtensionProxyHealthAction::Kind;

std::uint64_t bump(std::uint64_t generation) {
  return generation == std::numeric_limits<std::uint64_t>::max() ? generation : generation + 1;
}

std::string optional_secs(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

const platform::Clock& wall_clock(const ServerShared& shared) {
  return shared.services->clock != nullptr ? *shared.services->clock : shared.services->env->wall_clock();
}

std::uint64_t now_secs(const ServerShared& shared) {
  const auto since = wall_clock(shared).now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::int64_t now_nanos(const ServerShared& shared) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock(shared).now().time_since_epoch());
  return nanos.count() < 0 ? 0 : nanos.count();
}

nlohmann::ordered_json health_payload(std::string_view state, std::string_view message) {
  return nlohmann::ordered_json{{"state", state}, {"message", message}};
}

asio::awaitable<void> steady_wait(std::chrono::milliseconds limit) {
  runtime::SteadyWaitTimer timer;
  auto waiting = timer.wait(limit);
  co_await std::move(waiting);
}

asio::awaitable<void> run_force_stop_timer(std::shared_ptr<ServerShared> shared, std::uint64_t generation) {
  const std::chrono::milliseconds wait = std::chrono::seconds(kForceStopWaitSecs);
  if (shared->services->timer != nullptr) {
    auto waiting = shared->services->timer->wait(wait);
    co_await std::move(waiting);
  } else {
    auto waiting = steady_wait(wait);
    co_await std::move(waiting);
  }
  const bool should_stop = shared->tracker.timer_should_stop(generation, now_secs(*shared));
  shared->log_error(fmt::format("{} Force-stop timer fired generation={} should_stop={}", kHealthTag,
                                generation, should_stop));
  if (!should_stop) co_return;
  auto stopping = stop_extension_proxy_due_to_unreachable(shared);
  co_await std::move(stopping);
}

}  // namespace

std::string ExtensionProxyHealthAction::text() const {
  switch (kind) {
    case Kind::noop:
      return "Noop";
    case Kind::notify_unavailable:
      return fmt::format("NotifyUnavailable {{ generation: {} }}", generation);
    case Kind::notify_recovered:
      return "NotifyRecovered";
    case Kind::stop_proxy_requested:
      return "StopProxyRequested";
  }
  return "Noop";
}

HealthDecision ExtensionHealthTracker::apply(std::string_view code, std::uint64_t now_secs) {
  common::MutexLock lock(mutex_);
  ExtensionProxyHealthAction action;
  if (code == kUnreachable) {
    if (!unavailable_since_) {
      generation_ = bump(generation_);
      unavailable_since_ = now_secs;
      action = {Kind::notify_unavailable, generation_};
    }
  } else if (code == kRecovered) {
    if (unavailable_since_) {
      unavailable_since_.reset();
      generation_ = bump(generation_);
      action = {Kind::notify_recovered, 0};
    }
  } else if (code == kStopRequested) {
    unavailable_since_.reset();
    generation_ = bump(generation_);
    action = {Kind::stop_proxy_requested, 0};
  }
  return {action, generation_, unavailable_since_};
}

bool ExtensionHealthTracker::timer_should_stop(std::uint64_t generation, std::uint64_t now_secs) {
  common::MutexLock lock(mutex_);
  if (generation != generation_ || !unavailable_since_) return false;
  const std::uint64_t elapsed = now_secs > *unavailable_since_ ? now_secs - *unavailable_since_ : 0;
  return elapsed > kUnreachableThresholdSecs;
}

HealthDecision ExtensionHealthTracker::state() {
  common::MutexLock lock(mutex_);
  return {{}, generation_, unavailable_since_};
}

void handle_extension_proxy_health_event(const std::shared_ptr<ServerShared>& shared, std::string_view code,
                                         std::string_view message_id, std::string_view current_signal,
                                         std::uint32_t peer_uid) {
  const std::string shown_code = common::printable(code);
  shared->log_error(fmt::format("{} Received event code={} signal={} message_id={}", kHealthTag, shown_code,
                                common::printable(current_signal), common::printable(message_id)));
  // Only the privileged helper (root) may stop protection: an ordinary peer
  // of the same user must not be able to switch it off with one frame.
  if (code == kStopRequested && peer_uid != 0) {
    shared->log_error(fmt::format("{} Ignoring {} from uid={}: only the privileged helper may ask",
                                  kHealthTag, kStopRequested, peer_uid));
    return;
  }
  const HealthDecision decision = shared->tracker.apply(code, now_secs(*shared));
  shared->log_error(fmt::format("{} Tracker action={} generation={} unavailable_since={}", kHealthTag,
                                decision.action.text(), decision.generation,
                                optional_secs(decision.unavailable_since)));
  switch (decision.action.kind) {
    case Kind::noop:
      shared->log_error(fmt::format("{} No state transition for code={}", kHealthTag, shown_code));
      return;
    case Kind::notify_recovered:
      shared->log_error(fmt::format("{} Proxy recovered; cancelling pending force stop through generation={}",
                                    kHealthTag, decision.generation));
      shared->emit(
          "proxy:extension-health",
          health_payload("recovered", "Local proxy recovered; Taviscor is proxying new traffic again."));
      return;
    case Kind::notify_unavailable:
      shared->log_error(
          fmt::format("{} Proxy marked unavailable; scheduling force stop generation={} threshold_secs={}",
                      kHealthTag, decision.action.generation, kUnreachableThresholdSecs));
      shared->emit(
          "proxy:extension-health",
          health_payload("unavailable", "Local proxy is unreachable; traffic is bypassing Taviscor."));
      shared->log_error(fmt::format("{} Force-stop timer armed generation={} wait_secs={}", kHealthTag,
                                    decision.action.generation, kForceStopWaitSecs));
      spawn_extension_proxy_force_stop_timer(shared, decision.action.generation);
      return;
    case Kind::stop_proxy_requested:
      shared->log_error(fmt::format("{} Helper requested app stop proxy; executing stop path", kHealthTag));
      shared->services->runtime->spawn("extension proxy forced stop",
                                       stop_extension_proxy_due_to_unreachable(shared));
      return;
  }
}

void spawn_extension_proxy_force_stop_timer(const std::shared_ptr<ServerShared>& shared,
                                            std::uint64_t generation) {
  shared->services->runtime->spawn("extension proxy force-stop timer",
                                   run_force_stop_timer(shared, generation));
}

PopupWindow system_error_window(std::int64_t unix_nanos) {
  return PopupWindow{
      .label = fmt::format("system-error-{}", unix_nanos),
      .url = fmt::format("popup.html?system_error=1&title={}&message={}", common::percent_encode(kPopupTitle),
                         common::percent_encode(kPopupMessage)),
      .title = "Taviscor System Error",
      .inner_size = {560, 360}};
}

asio::awaitable<void> stop_extension_proxy_due_to_unreachable(std::shared_ptr<ServerShared> shared) {
  // Two stops at once (the helper asks just as a timer decides) would run
  // the stop path twice over each other; the second has nothing to add.
  if (shared->force_stop_running.exchange(true)) {
    shared->log_error(fmt::format("{} A forced stop is already running; skipping this one", kHealthTag));
    co_return;
  }
  struct Release {
    ServerShared* shared;
    ~Release() { shared->force_stop_running.store(false); }
  } release{shared.get()};

  const MonitoringServices& services = *shared->services;
  shared->log_error("[MonitoringIngest] Local proxy stayed unreachable; stopping proxy through app path");
  shared->emit(
      "proxy:extension-health",
      health_payload(
          "stopping",
          "Local proxy stayed unreachable for more than 60 seconds. Taviscor is stopping the proxy."));
  if (services.proxy.stop_proxy_from_app) {
    shared->log_error(fmt::format("{} ProxyState found; invoking app stop_proxy cleanup path", kHealthTag));
    // The mode the proxy was started with: a regular-mode proxy stopped as
    // an extension one would leave the system proxy pointing at a dead port.
    config::ProxyMode mode = config::ProxyMode::extension;
    if (services.proxy.started_mode) {
      if (auto started = services.proxy.started_mode()) mode = *started;
    }
    auto stopping = services.proxy.stop_proxy_from_app(mode);
    co_await std::move(stopping);
    if (services.proxy.proxy_stopped) services.proxy.proxy_stopped();
  } else {
    shared->log_error(
        fmt::format("{} ProxyState missing; cannot run app stop_proxy cleanup path", kHealthTag));
  }

  auto window = system_error_window(now_nanos(*shared));
  shared->log_error(fmt::format("{} Spawning system error popup label={}", kHealthTag, window.label));
  if (services.open_popup) {
    asio::post(services.runtime->blocking_pool(), [shared, window = std::move(window)]() mutable {
      auto opened = shared->services->open_popup(std::move(window));
      if (!opened) {
        shared->log_error(
            fmt::format("{} Failed to build system error popup: {}", kHealthTag, opened.error()));
      }
    });
  }

  nlohmann::ordered_json status{{"state", "stopped"}, {"message", kStoppedStatusMessage}};
  if (!services.emit || !services.emit("proxy:status", std::move(status))) co_return;
  shared->log_error(fmt::format("{} Emitted stopped proxy status", kHealthTag));
}

}  // namespace taviscor::desktop::monitoring
