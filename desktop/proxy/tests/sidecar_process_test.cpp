// The lifecycle against the real stand-in sidecar program: its processes,
// control socket, probe and CA, with the helper recorded.

#include <gtest/gtest.h>

#include <filesystem>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/fakes.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/desktop/proxy/certificates.hpp"
#include "taviscor/desktop/proxy/proxy_lifecycle.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The lifecycle on the real stand-in, on a real or a manual clock.
struct SidecarRun {
  explicit SidecarRun(bool manual_clock)
      : root(testing::make_temp_dir("proxy-sidecar")),
        env({.root = root,
             .manual_clock = manual_clock,
             .start = platform::TimePoint(std::chrono::seconds(1'700'000'000))}),
        runtime({.worker_threads = 2, .blocking_threads = 4}),
        clock(env, runtime),
        launcher(env),
        paths("com.taviscor.desktop", {.root = root, .resource_dir = std::nullopt}),
        config(config::AppConfig{.detection_mode = config::DetectionMode::monitor,
                                 .proxy_mode = config::ProxyMode::regular}) {
    const fs::path program = *paths.resource_dir() / "resources/proxy-sidecar/proxy-sidecar";
    fs::create_directories(program.parent_path());
    fs::copy_file(TAVISCOR_SIDECAR_PROGRAM, program);
    fs::create_directories(*paths.app_data_dir());
    lifecycle = std::make_unique<ProxyLifecycle>(
        ProxyServices{.env = env,
                      .runtime = runtime,
                      .helper = helper,
                      .sidecars = launcher,
                      .clock = clock,
                      .paths = paths,
                      .config = &config,
                      .state = state,
                      .hooks = {},
                      .options = {.port = free_port(), .production = false}});
  }
  std::expected<void, std::string> start() { return runtime.block_on(lifecycle->start_proxy()); }
  void stop() { runtime.block_on(lifecycle->stop_proxy()); }
  // The sidecar handles a start leaves held, and then whether each has ended.
  std::vector<platform::Child> children() {
    common::MutexLock lock(state.sidecars->mutex);
    std::vector<platform::Child> out;
    for (const auto& process : state.sidecars->processes) {
      if (process.child) out.push_back(*process.child);
    }
    return out;
  }

  std::string root;
  platform::SimEnv env;
  runtime::Runtime runtime;
  EnvWaitClock clock;
  EnvSidecarLauncher launcher;
  fakes::RecordingHelper helper;
  platform::webview::PathResolver paths;
  config::ConfigState config;
  ProxyState state;
  std::unique_ptr<ProxyLifecycle> lifecycle;
};

TEST(SidecarProcess, StartsAnswersAndIsKilledOnStop) {
  SidecarRun run(false);
  ASSERT_EQ(run.start(), (std::expected<void, std::string>{}));
  const auto children = run.children();
  ASSERT_EQ(children.size(), 1u);
  // The CA the sidecar's "prime-ca" run made where the start looks for it.
  auto pem = run.env.read_file(*run.paths.home_dir() / ".mitmproxy/mitmproxy-ca-cert.pem");
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem_sha256_fingerprint(*pem).has_value());
  run.stop();
  EXPECT_EQ(children[0].wait(), 128 + 9);
  EXPECT_TRUE(run.children().empty());
}

TEST(SidecarProcess, APongThatComesLateStillCounts) {
  platform::set_env("TAVISCOR_SIDECAR_FAULT", "slow-pong");
  platform::set_env("TAVISCOR_SIDECAR_SLOW_PONG_MS", "1500");
  SidecarRun run(false);
  EXPECT_TRUE(run.start().has_value());
  run.stop();
  platform::unset_env("TAVISCOR_SIDECAR_FAULT");
}

// Forty seconds without a pong pass on the manual clock at once; the
// sidecar that never answered is killed by the stop path.
TEST(SidecarProcess, NoPongAndACrashEndWithTheirErrors) {
  struct Case {
    const char* fault;
    bool manual_clock;
    std::string text;
  };
  for (const Case& c : {Case{"no-pong", true, "Proxy sidecar did not become ready"},
                        Case{"crash-after-start", false, "Proxy did not become ready"}}) {
    SCOPED_TRACE(c.fault);
    platform::set_env("TAVISCOR_SIDECAR_FAULT", c.fault);
    SidecarRun run(c.manual_clock);
    EXPECT_EQ(run.start(), std::unexpected(c.text));
    EXPECT_TRUE(run.children().empty());
    EXPECT_FALSE(run.state.running->load());
    const std::vector<std::string> stop_path = {"SetProxy",   "KillStates",  "ReloadNetwork",
                                                "KillStates", "UnblockQuic", "SetProxy"};
    const auto names = run.helper.names();
    ASSERT_GE(names.size(), stop_path.size());
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(stop_path.size()), names.end()),
              stop_path);
  }
  platform::unset_env("TAVISCOR_SIDECAR_FAULT");
}

}  // namespace
}  // namespace taviscor::desktop::proxy
