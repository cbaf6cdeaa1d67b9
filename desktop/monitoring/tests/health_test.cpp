#include "taviscor/desktop/monitoring/health.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/testing/eventually.hpp"
#include "taviscor/testing/recorded_lines.hpp"

namespace taviscor::desktop::monitoring {
namespace {

using namespace std::chrono_literals;
using taviscor::testing::eventually;

// The application around one tracker: a manual clock and timer, the pages'
// events, the proxy's stop calls, the windows and the log, all recorded.
class HealthFixture {
 public:
  explicit HealthFixture(bool proxy_registered = true,
                         config::ProxyMode started_mode = config::ProxyMode::regular) {
    auto services = std::make_shared<MonitoringServices>();
    services->runtime = &runtime_;
    services->env = &platform::default_env();
    services->clock = &clock_;
    services->timer = &timer_;
    services->log = [this](observability::LogLevel, std::string_view line) { logs_.add(std::string(line)); };
    services->emit = [this](std::string_view event, nlohmann::ordered_json payload) {
      events_.add(std::string(event) + " " + payload.dump());
      return true;
    };
    services->open_popup = [this](PopupWindow spec) -> std::expected<void, std::string> {
      windows_.add(
          fmt::format("{} {} {}x{}", spec.label, spec.title, spec.inner_size.width, spec.inner_size.height));
      return {};
    };
    if (proxy_registered) {
      services->proxy.started_mode = [started_mode] {
        return std::optional<config::ProxyMode>(started_mode);
      };
      services->proxy.stop_proxy_from_app = [this](config::ProxyMode mode) -> asio::awaitable<void> {
        stops_.add(std::string(config::proxy_mode_name(mode)));
        co_return;
      };
      services->proxy.proxy_stopped = [this] { stops_.add("proxy_stopped"); };
    }
    shared_ = std::make_shared<ServerShared>(services);
  }

  void report(std::string_view code, std::uint32_t peer_uid = 0) {
    const std::size_t timers = timer_.waiting();
    const bool arms = code == "extension.proxy_unreachable" && !shared_->tracker.state().unavailable_since;
    handle_extension_proxy_health_event(shared_, code, "m-1", "-", peer_uid);
    // A timer counts from when it starts waiting: let it start first.
    if (arms) {
      EXPECT_TRUE(eventually([&] { return timer_.waiting() > timers; }));
    }
  }
  // Moves the wall clock and the timers on together.
  void advance(std::chrono::seconds by) {
    clock_.advance(by);
    timer_.advance(by);
  }
  std::vector<std::string> logs() { return logs_.all(); }
  std::vector<std::string> events() { return events_.all(); }
  std::vector<std::string> stops() { return stops_.all(); }
  std::vector<std::string> windows() { return windows_.all(); }
  std::size_t count_logs(std::string_view needle) { return logs_.count(needle); }
  std::size_t fired() { return count_logs("Force-stop timer fired"); }
  void expect_fired(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return fired() >= n; }));
  }

  platform::ManualClock clock_{platform::TimePoint(std::chrono::seconds(1'700'000'000))};
  runtime::ManualWaitTimer timer_;
  std::shared_ptr<ServerShared> shared_;

 private:
  taviscor::testing::RecordedLines logs_, events_, stops_, windows_;
  // Last, so its threads are gone before what they record into.
  runtime::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

const std::string kUnavailable =
    R"(proxy:extension-health {"state":"unavailable","message":"Local proxy is unreachable; traffic is bypassing Taviscor."})";
const std::string kStopping =
    R"(proxy:extension-health {"state":"stopping","message":"Local proxy stayed unreachable for more than 60 seconds. Taviscor is stopping the proxy."})";
const std::string kStopped =
    R"(proxy:status {"state":"stopped","message":"Local proxy stayed unreachable for more than 60 seconds."})";

TEST(ExtensionHealth, TheTrackerDecidesEachCodeAndBumpsTheGenerationOnEveryChange) {
  ExtensionHealthTracker tracker;
  struct Step {
    std::string code;
    std::string action;
    std::uint64_t generation;
    std::optional<std::uint64_t> since;
  };
  const std::vector<Step> steps = {
      {"extension.proxy_recovered", "Noop", 0, std::nullopt},
      {"extension.proxy_unreachable", "NotifyUnavailable { generation: 1 }", 1, 100},
      {"extension.proxy_unreachable", "Noop", 1, 100},  // the first report's time stays
      {"extension.other", "Noop", 1, 100},
      {"EXTENSION.PROXY_RECOVERED", "Noop", 1, 100},  // exact comparison
      {"extension.proxy_recovered", "NotifyRecovered", 2, std::nullopt},
      {"helper.proxy_stop_requested", "StopProxyRequested", 3, std::nullopt},  // also while reachable
  };
  for (const auto& step : steps) {
    const HealthDecision decision = tracker.apply(step.code, 100);
    EXPECT_EQ(decision.action.text(), step.action) << step.code;
    EXPECT_EQ(decision.generation, step.generation) << step.code;
    EXPECT_EQ(decision.unavailable_since, step.since) << step.code;
  }
  ASSERT_EQ(tracker.apply("extension.proxy_unreachable", 1000).generation, 4u);
  EXPECT_FALSE(tracker.timer_should_stop(3, 2000));  // stale generation
  EXPECT_FALSE(tracker.timer_should_stop(4, 1060));  // 60 s is not more than the threshold
  EXPECT_TRUE(tracker.timer_should_stop(4, 1061));
  EXPECT_FALSE(tracker.timer_should_stop(4, 900));  // a clock set back counts as no time
}

TEST(ExtensionHealth, AnUnreachableProxyIsStoppedOnceAt61sWithTheModeItWasStartedWith) {
  HealthFixture app(/*proxy_registered=*/true, config::ProxyMode::regular);
  app.report("extension.proxy_unreachable");
  app.advance(20s);
  app.report("extension.proxy_unreachable");  // no second timer
  EXPECT_EQ(app.timer_.waiting(), 1u);
  EXPECT_EQ(app.count_logs("No state transition for code=extension.proxy_unreachable"), 1u);
  app.advance(40s);  // 60 s after the first report: not yet
  EXPECT_TRUE(app.stops().empty());
  app.advance(1s);
  app.expect_fired(1);
  ASSERT_TRUE(eventually([&] { return app.count_logs("Emitted stopped proxy status") == 1; }));
  EXPECT_EQ(app.stops(), (std::vector<std::string>{"regular", "proxy_stopped"}));
  EXPECT_EQ(app.events(), (std::vector<std::string>{kUnavailable, kStopping, kStopped}));
  ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; }));
  EXPECT_TRUE(app.windows()[0].starts_with("system-error-1700000061000000000 Taviscor System Error 560x360"))
      << app.windows()[0];
  EXPECT_EQ(app.count_logs("Force-stop timer fired generation=1 should_stop=true"), 1u);
  // The tracker still counts the proxy as unavailable.
  app.report("extension.proxy_unreachable");
  EXPECT_EQ(app.count_logs("No state transition for code=extension.proxy_unreachable"), 2u);
}

TEST(ExtensionHealth, ARecoveryOrANewerReportMakesAnArmedTimerStale) {
  {
    // Recovered after 30 s: the timer fires at 61 s and stops nothing.
    HealthFixture app;
    app.report("extension.proxy_unreachable");
    app.advance(30s);
    app.report("extension.proxy_recovered");
    app.advance(31s);
    app.expect_fired(1);
    EXPECT_EQ(app.count_logs("Force-stop timer fired generation=1 should_stop=false"), 1u);
    EXPECT_TRUE(app.stops().empty());
    EXPECT_EQ(app.count_logs("cancelling pending force stop through generation=2"), 1u);
  }
  {
    // Unreachable, recovered, unreachable 10 s later: the second timer stops
    // the proxy 61 s after the second report.
    HealthFixture app;
    app.report("extension.proxy_unreachable");
    app.advance(5s);
    app.report("extension.proxy_recovered");
    app.advance(5s);
    app.report("extension.proxy_unreachable");
    app.advance(51s);  // the first timer (generation 1) is due
    app.expect_fired(1);
    EXPECT_EQ(app.count_logs("Force-stop timer fired generation=1 should_stop=false"), 1u);
    EXPECT_TRUE(app.stops().empty());
    app.advance(10s);
    app.expect_fired(2);
    EXPECT_EQ(app.count_logs("Force-stop timer fired generation=3 should_stop=true"), 1u);
    ASSERT_TRUE(eventually([&] { return app.stops().size() == 2; }));
  }
  {
    // The clock set back after the report: no time has passed.
    HealthFixture app;
    app.report("extension.proxy_unreachable");
    app.clock_.advance(-std::chrono::hours(1));
    app.timer_.advance(61s);
    app.expect_fired(1);
    EXPECT_EQ(app.count_logs("should_stop=false"), 1u);
    EXPECT_TRUE(app.stops().empty());
  }
}

TEST(ExtensionHealth, OnlyRootMayAskForTheStopAndItStopsAtOnce) {
  HealthFixture app(/*proxy_registered=*/true, config::ProxyMode::extension);
  app.report("extension.proxy_unreachable");
  app.report("helper.proxy_stop_requested", /*peer_uid=*/1000);
  EXPECT_EQ(app.count_logs("Ignoring helper.proxy_stop_requested from uid=1000"), 1u);
  EXPECT_TRUE(app.shared_->tracker.state().unavailable_since.has_value());  // unchanged

  app.report("helper.proxy_stop_requested", /*peer_uid=*/0);
  ASSERT_TRUE(eventually([&] { return app.stops().size() == 2; }));
  EXPECT_EQ(app.stops(), (std::vector<std::string>{"extension", "proxy_stopped"}));
  // The armed timer is stale now.
  app.advance(61s);
  app.expect_fired(1);
  EXPECT_EQ(app.count_logs("should_stop=false"), 1u);
  EXPECT_EQ(app.stops().size(), 2u);
}

TEST(ExtensionHealth, WithoutAProxyStateTheStopOnlyTellsThePages) {
  HealthFixture app(/*proxy_registered=*/false);
  app.report("some.other.code\nforged line");
  EXPECT_EQ(app.count_logs("No state transition for code=some.other.code\\x0aforged line"), 1u);
  EXPECT_TRUE(app.events().empty());
  app.report("helper.proxy_stop_requested");
  ASSERT_TRUE(eventually([&] { return app.count_logs("Emitted stopped proxy status") == 1; }));
  EXPECT_EQ(app.count_logs("ProxyState missing; cannot run app stop_proxy cleanup path"), 1u);
  EXPECT_EQ(app.events(), (std::vector<std::string>{kStopping, kStopped}));
  ASSERT_TRUE(eventually([&] { return app.windows().size() == 1; }));
}

TEST(ExtensionHealth, TheSystemErrorWindowCarriesItsTextsPercentEncoded) {
  const auto spec = system_error_window(42);
  EXPECT_EQ(spec.label, "system-error-42");
  EXPECT_EQ(
      spec.url,
      "popup.html?system_error=1&title=Taviscor%20stopped%20protection&message=The%20local%20proxy%20stayed%"
      "20unreachable%20for%20more%20than%2060%20seconds.%20Taviscor%20stopped%20the%20proxy%20so%20network%"
      "20traffic%20is%20not%20left%20in%20a%20broken%20state.");
  EXPECT_EQ(spec.title, "Taviscor System Error");
  EXPECT_EQ(spec.inner_size, (platform::webview::Size{560, 360}));
}

}  // namespace
}  // namespace taviscor::desktop::monitoring
