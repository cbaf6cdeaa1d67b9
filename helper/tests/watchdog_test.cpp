// The extension proxy watchdog's timeline on a manual clock (each pause moves
// it one second) with scripted checks, the event it writes to a real
// monitoring socket, and the checks it makes on the system.

#include "taviscor/helper/watchdog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "extension_fixture.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/sim_macos/sim_root.hpp"
#include "taviscor/testing/loopback_socket.hpp"

namespace taviscor::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogRecorder;
using Level = observability::LogLevel;

// Each check defaults to passing, so a script names only the ones that fail: `Checks{.proxy =
// false}` still answers true for the app and the network. Designated initializers must follow the
// order of the members, so reordering these breaks the scripts.
struct Checks {
  bool app = true;
  bool network = true;
  bool proxy = true;
};

// Answers each cycle's three checks from a script of the cycle number; the
// script may also act (advance the generation, as a stop would).
class ScriptedProbes final : public WatchdogProbes {
 public:
  explicit ScriptedProbes(std::function<Checks(int cycle)> script) : script_(std::move(script)) {}
  // Runs the script once per cycle and keeps the answer for the other two checks. This relies on
  // the watchdog asking about the app first in each cycle; asked earlier, `network_online` or
  // `proxy_alive` would still give the previous cycle's answer. The script gets the number before
  // the increment, so the first cycle is 0.
  bool app_alive(std::int32_t, const std::optional<std::string>&) override {
    current_ = script_(cycle_++);
    return current_.app;
  }
  bool network_online() override { return current_.network; }
  bool proxy_alive() override { return current_.proxy; }
  // Counts the cycles begun, one more than the last number the script saw.
  int cycles() const { return cycle_; }

 private:
  std::function<Checks(int)> script_;
  Checks current_;
  int cycle_ = 0;
};

class WatchdogTimeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name is kept short because socket paths are built under it, and the watchdog
    // refuses one longer than 103 bytes.
    root_ = testing_support::make_short_temp_dir("tv-wd");
    ASSERT_FALSE(root_.empty());
    // The console belongs to whoever runs the test, as do the sockets it makes.
    fs::create_directories(root_ / "dev");
    std::ofstream(root_ / "dev/console") << "";
    env_ = std::make_unique<platform::SimEnv>(platform::SimEnvOptions{.root = root_, .manual_clock = true});
  }
  void TearDown() override {
    // The environment works inside the root, so it goes before the directory is deleted. The
    // `error_code` overload keeps a failed clean-up from throwing out of the teardown.
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the watchdog on the calling thread and returns once it has ended, so a test can read the
  // log, `stops_` and the generation straight afterwards. `stop_outcome` is what the stop callback
  // answers each time it is called; an unexpected value plays a stop that failed.
  WatchdogEnd run(ScriptedProbes& probes, std::optional<std::string> socket_path,
                  std::expected<std::string, std::string> stop_outcome = "Extension Host command succeeded") {
    // Must equal the `.generation = 1` handed over below, or the watchdog would be stale from the
    // start. The context works on this same atomic, which is how a script's `fetch_add` reaches a
    // running watchdog.
    generation_.store(1);
    const WatchdogContext context{
        .env = *env_,
        .probes = probes,
        .generation = generation_,
        .stop_extension_proxy =
            [this, stop_outcome] {
              ++stops_;
              return stop_outcome;
            },
        .log = log_.sink(),
        .settings = {},
    };
    return run_extension_watchdog(context, {.generation = 1,
                                            .app_pid = 42,
                                            .app_path = "/Applications/app",
                                            .monitoring_socket_path = std::move(socket_path)});
  }

  fs::path root_;
  std::unique_ptr<platform::SimEnv> env_;
  std::atomic<std::uint64_t> generation_{0};
  LogRecorder log_;
  int stops_ = 0;
};

// Builds the line logged when the watchdog's chosen action changes. The generation is fixed at 1
// because `run` starts each watchdog with that number.
std::string action_line(std::string_view action, bool app, bool network, bool proxy, int down) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  return "[ExtensionWatchdog] action=" + std::string(action) + " generation=1 app_alive=" + flag(app) +
         " network_online=" + flag(network) + " proxy_alive=" + flag(proxy) +
         " proxy_down_for_seconds=" + std::to_string(down);
}

// The proxy answers in cycles 0 to 4, is down from 5 to 34 and is back at 35. At one second a
// cycle that is 30 seconds, short of the 60 the watchdog tolerates. An action is logged when it
// changes, not every cycle, so thirty waiting cycles leave a single WaitForProxy line.
TEST_F(WatchdogTimeline, AProxyDownForThirtySecondsThatComesBackSendsNothing) {
  ScriptedProbes probes([&](int cycle) {
    // The script runs inside `app_alive`, so the generation moves while cycle 40 is already under
    // way. That cycle is still counted before the watchdog exits as stale, which makes 41 cycles,
    // 0 to 40.
    if (cycle == 40) generation_.fetch_add(1);  // the desktop stops the proxy
    return Checks{.proxy = cycle < 5 || cycle >= 35};
  });
  EXPECT_EQ(run(probes, "/tmp/unused.sock"), WatchdogEnd::stale);
  const std::vector<std::string> expected = {
      "[ExtensionWatchdog] Started for app pid=42 generation=1",
      action_line("Noop", true, true, true, 0),
      "[ExtensionWatchdog] Local proxy became unreachable generation=1",
      action_line("WaitForProxy", true, true, false, 0),
      "[ExtensionWatchdog] Local proxy recovered generation=1",
      action_line("Noop", true, true, true, 0),
      "[ExtensionWatchdog] Exiting stale generation=1",
  };
  EXPECT_EQ(log_.lines(), expected);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(probes.cycles(), 41);
}

TEST_F(WatchdogTimeline, AProxyDownForSixtyOneSecondsAsksTheDesktopThroughItsMonitoringSocket) {
  const std::string socket = (root_ / "monitor.sock").string();
  // The socket has to be listening before `run` starts, since the watchdog connects to it from the
  // test's own thread.
  auto listener = env_->listen_unix(socket);
  ASSERT_TRUE(listener) << listener.error().message();
  std::string received;
  // Plays the desktop's end of the socket. It reads until the stream ends, because one read may
  // return only part of the frame, so it finishes once the helper has closed its side.
  std::thread reader([&] {
    auto stream = (*listener)->accept();
    if (!stream) return;
    char chunk[512];
    for (;;) {
      auto n = (*stream)->read_some(chunk);
      if (!n || *n == 0) return;
      received.append(chunk, *n);
    }
  });
  ScriptedProbes probes([](int) { return Checks{.proxy = false}; });
  EXPECT_EQ(run(probes, socket), WatchdogEnd::app_notified);
  // `received` is written by the reader without a lock; only after the join may this thread read
  // it.
  reader.join();

  // The proxy is down from cycle 0, so cycle 60 sees exactly 60 seconds and still waits. Cycle 61
  // is the first past the limit, hence 61 in both the event and the log.
  const std::string json = extension_proxy_event_json(61);
  EXPECT_EQ(
      json,
      R"({"code":"helper.proxy_stop_requested","component":"taviscor_helper","context":{"force_disable_after_seconds":60,"proxy_down_for_seconds":61},"current_signal":"proxy_stop_requested","level":"error","message":"Local proxy stayed unreachable; helper requests app stop proxy","type":"extension_proxy_event"})");
  ASSERT_EQ(json.size(), 303u);
  // The frame is a four-byte big-endian length and then the JSON: 0x012f is 256 + 47 = 303. The
  // explicit count of 4 is needed because the prefix begins with zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(received, std::string("\x00\x00\x01\x2f", 4) + json);
  protocol::FrameDecoder frames(protocol::kMonitoringFrameLimit);
  frames.feed(received);
  auto frame = frames.next();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ(**frame, json);

  const std::vector<std::string> expected = {
      "[ExtensionWatchdog] Started for app pid=42 generation=1",
      "[ExtensionWatchdog] Local proxy became unreachable generation=1",
      action_line("WaitForProxy", true, true, false, 0),
      action_line("NotifyAppStopProxy", true, true, false, 61),
      "[ExtensionWatchdog] Requesting app stop proxy generation=1 proxy_down_for_seconds=61",
      "[ExtensionWatchdog] App stop proxy request sent generation=1",
      "[ExtensionWatchdog] Invalidated watchdogs new_generation=2",
  };
  EXPECT_EQ(log_.lines(), expected);
  // The watchdog itself moved the generation from 1 to 2, which makes any other watchdog of
  // generation 1 stale. The desktop took the request, so the helper's own stop was not called.
  EXPECT_EQ(generation_.load(), 2u);
  EXPECT_EQ(stops_, 0);
}

// The outage goes on counting while the network is away; once it is back,
// the request is due at once. Without a monitoring socket path the helper
// stops the extension proxy itself.
TEST_F(WatchdogTimeline, AnOutageDuringANetworkLossCountsAndAMissingPathStopsTheProxy) {
  // Cycle 100 comes after 100 one-second pauses, so the first cycle with a network already sees an
  // outage of 100 seconds and acts without a new wait. Until then WaitForNetwork holds, even past
  // the 60-second limit.
  ScriptedProbes probes([](int cycle) { return Checks{.network = cycle >= 100, .proxy = false}; });
  EXPECT_EQ(
      run(probes, std::nullopt, std::unexpected(std::string("Error saving preferences (disable): denied"))),
      WatchdogEnd::notify_failed_then_disabled);
  const std::vector<std::string> expected = {
      "[ExtensionWatchdog] Started for app pid=42 generation=1",
      "[ExtensionWatchdog] Local proxy became unreachable generation=1",
      action_line("WaitForNetwork", true, false, false, 0),
      action_line("NotifyAppStopProxy", true, true, false, 100),
      "[ExtensionWatchdog] Requesting app stop proxy generation=1 proxy_down_for_seconds=100",
      "[ExtensionWatchdog] Failed to notify app stop proxy generation=1; force-disabling extension proxy: "
      "monitoring socket path missing",
      "[ExtensionWatchdog] Failed to stop extension proxy after app notify failure: "
      "Error saving preferences (disable): denied",
      "[ExtensionWatchdog] Invalidated watchdogs new_generation=2",
  };
  EXPECT_EQ(log_.lines(), expected);
  EXPECT_EQ(stops_, 1);
}

TEST_F(WatchdogTimeline, TheDesktopGoneForceDisablesAndAFailedStopStillEndsTheWatchdog) {
  // The app is gone from cycle 3 while network and proxy are fine. ForceDisable follows in that
  // very cycle with zero seconds of downtime, and no request is sent although a socket path was
  // given.
  ScriptedProbes probes([](int cycle) { return Checks{.app = cycle < 3}; });
  EXPECT_EQ(run(probes, "/tmp/unused.sock", std::unexpected(std::string("boom"))),
            WatchdogEnd::force_disabled);
  const std::vector<std::string> expected = {
      "[ExtensionWatchdog] Started for app pid=42 generation=1",
      action_line("Noop", true, true, true, 0),
      action_line("ForceDisable", false, true, true, 0),
      "[ExtensionWatchdog] Force-disabling extension proxy app_alive=false network_online=true "
      "proxy_alive=true "
      "proxy_down_for_seconds=0",
      "[ExtensionWatchdog] Failed to stop extension proxy: boom",
      "[ExtensionWatchdog] Invalidated watchdogs new_generation=2",
  };
  EXPECT_EQ(log_.lines(), expected);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(generation_.load(), 2u);
}

// A stop during the pause: the next cycle still logs what it would do, but
// does nothing once it sees the newer generation.
TEST_F(WatchdogTimeline, AStaleWatchdogNeverActs) {
  // Cycle 2 changes both things at once: the app is gone and the generation is newer. The action
  // is therefore chosen and logged before the stale check stops it.
  ScriptedProbes probes([&](int cycle) {
    if (cycle == 2) generation_.fetch_add(1);
    return Checks{.app = cycle < 2};
  });
  EXPECT_EQ(run(probes, "/tmp/unused.sock"), WatchdogEnd::stale);
  EXPECT_EQ(log_.count_with("action=ForceDisable"), 1u);
  EXPECT_EQ(log_.lines().back(), "[ExtensionWatchdog] Exiting stale generation=1");
  EXPECT_EQ(stops_, 0);
  // The 2 comes from the script alone; a watchdog that had acted would have raised it once more.
  EXPECT_EQ(generation_.load(), 2u);
}

TEST_F(WatchdogTimeline, TheEventGoesOnlyToASocketTheConsoleUserServes) {
  const std::string plain = (root_ / "plain").string();
  std::ofstream(plain) << "x";
  const std::string missing = (root_ / "missing.sock").string();
  // 5 + 99 = 104 bytes, one more than the longest path accepted.
  const std::string too_long = "/tmp/" + std::string(99, 'a');
  struct Case {
    std::optional<std::string> path;
    std::string failure;
  };
  const Case cases[] = {
      {std::nullopt, "monitoring socket path missing"},
      {"", "monitoring socket path missing"},
      {" \t\n", "monitoring socket path missing"},
      {"monitor.sock", "monitoring socket refused: monitor.sock: not an absolute path"},
      {too_long, "monitoring socket refused: " + too_long + ": longer than 103 bytes"},
      {plain, "monitoring socket refused: " + plain + ": not a socket"},
      {missing, "connect " + missing + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send_extension_proxy_event(*env_, c.path, 61), std::unexpected(c.failure)) << c.failure;
  }
  // 103 bytes is still a path the helper connects to.
  const std::string longest = root_.string() + "/" + std::string(103 - root_.string().size() - 1, 'b');
  ASSERT_EQ(longest.size(), 103u);
  auto listener = env_->listen_unix(longest);
  ASSERT_TRUE(listener) << listener.error().message();
  std::size_t received = 0;
  std::thread accept([&] {
    auto stream = (*listener)->accept();
    if (!stream) return;
    char chunk[512];
    // A failed read ends the loop through the condition, the end of the stream through the zero
    // count.
    while (auto n = (*stream)->read_some(chunk)) {
      if (*n == 0) break;
      received += *n;
    }
  });
  const auto sent = send_extension_proxy_event(*env_, longest, 61);
  // The error is read only when the expectation fails, since the macro skips the streamed message
  // otherwise.
  EXPECT_TRUE(sent.has_value()) << sent.error();
  accept.join();
  // Four bytes of length plus the same 303-byte event as above, as the downtime is again 61.
  EXPECT_EQ(received, 4 + 303u);
}

class SystemProbesTest : public testing_support::SimulatedMac {};

TEST_F(SystemProbesTest, AppNetworkAndProxyChecks) {
  WatchdogSettings settings;
  // Port 0 lets the system pick a free port, which becomes the proxy port the probes are built
  // with.
  const auto tcp = ::taviscor::testing::listen_loopback(0, 4, /*reuse_address=*/false);
  ASSERT_TRUE(tcp) << "listen: os error " << tcp.error();
  settings.proxy_port = static_cast<std::uint16_t>(tcp->port);
  SystemWatchdogProbes probes(*env_, settings);

  const std::int32_t self = platform::current_process_id();
  const auto path = env_->process_path(self);
  ASSERT_TRUE(path);
  EXPECT_TRUE(probes.app_alive(self, path));
  EXPECT_TRUE(probes.app_alive(self, std::nullopt));
  EXPECT_FALSE(
      probes.app_alive(self, "/Applications/Other.app/Contents/MacOS/Other"));  // a reused process id
  // Process id 0 counts as not alive even when there is no path to compare.
  EXPECT_FALSE(probes.app_alive(0, std::nullopt));

  EXPECT_TRUE(probes.proxy_alive());
  ::taviscor::testing::close_socket(tcp->fd);
  // The same port with its listener closed now counts as a dead proxy.
  EXPECT_FALSE(probes.proxy_alive());

  EXPECT_TRUE(probes.network_online());
  // Makes the simulated `route` tool exit with status 1, which the network check must report as
  // offline.
  ASSERT_TRUE(sim_macos::write_faults(root_, nlohmann::json::array({{{"tool", "route"}, {"status", 1}}})));
  EXPECT_FALSE(probes.network_online());
}

}  // namespace
}  // namespace taviscor::helper
