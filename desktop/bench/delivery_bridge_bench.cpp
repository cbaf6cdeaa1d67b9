// Delivery bridge benchmarks on a simulated Mac with the development
// content-delivery server of the build's development release:
//  - the start-up bootstrap of a fresh Mac to "ready" from a warm server
//    (installer window, every component, the helper through the simulated
//    administrator prompt), with the window's 600 ms minimum and without it:
//    wall time, and the process's peak resident memory during the run;
//  - the proxy-start gate on an intact installation (goal: under 50 ms; it
//    runs before every proxy start): fetch, assessment, helper check and
//    the reconciling execution of the plan's actions;
//  - where that gate's time goes, phase by phase, and what each of the
//    host's looks and the extension start costs alone.
//
//   build/dev/bench/delivery_bridge_bench

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "taviscor/desktop/delivery_bridge/flows.hpp"
#include "taviscor/desktop/delivery_bridge/host_actions.hpp"
#include "taviscor/desktop/delivery_bridge/installer.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/desktop/delivery_bridge/testing/simulated_mac.hpp"
#include "taviscor/desktop/shell/proxy_steps.hpp"
#include "taviscor/platform/process_env.hpp"
#include "timing.hpp"

namespace {

using taviscor::desktop::delivery_bridge::testing::SimulatedMac;
namespace desktop = taviscor::desktop;

// The process's peak resident set (VmHWM) in bytes, and its reset to the
// current resident set (Linux: "5" written to clear_refs).
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kilobytes = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Mac {
  std::unique_ptr<SimulatedMac> mac = std::make_unique<SimulatedMac>();
  std::shared_ptr<desktop::delivery_bridge::DeliveryHost> host;

  explicit Mac(std::chrono::milliseconds min_visible) {
    mac->start_release_server();
    host = mac->host();
    desktop::hand_proxy_steps(*host, mac->env(), mac->app().path());
    host->confirm = std::make_shared<desktop::delivery_bridge::DeliveryConfirmState>();
    host->startup = std::make_shared<desktop::delivery_bridge::DeliveryStartupState>();
    host->installer_min_visible = min_visible;
  }
  bool bootstrap() {
    return mac->runtime()
        .block_on(desktop::delivery_bridge::bootstrap_delivery_with_options_async(host, false))
        .has_value();
  }
  bool gate() {
    return mac->runtime()
        .block_on(desktop::delivery_bridge::ensure_delivery_ready_for_proxy_start(host))
        .has_value();
  }
};

void BM_BootstrapAFreshMacFromAWarmServer(benchmark::State& state) {
  taviscor::platform::set_env("TAVISCOR_DELIVERY_MODE", "cdn-dev");
  const std::chrono::milliseconds min_visible(state.range(0));
  {
    // Warms the release's files in the page cache and the server's code.
    Mac warm(min_visible);
    if (!warm.bootstrap()) state.SkipWithError("the warm-up bootstrap failed");
  }
  std::uint64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto mac = std::make_unique<Mac>(min_visible);
    reset_peak_resident();
    const std::uint64_t before = peak_resident_bytes();
    state.ResumeTiming();
    const bool done = mac->bootstrap();
    state.PauseTiming();
    const std::uint64_t after = peak_resident_bytes();
    peak = std::max(peak, after > before ? after - before : 0);
    if (!done) state.SkipWithError("the bootstrap failed");
    mac.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = static_cast<double>(peak_resident_bytes()) / (1024.0 * 1024.0);
  taviscor::platform::unset_env("TAVISCOR_DELIVERY_MODE");
}
BENCHMARK(BM_BootstrapAFreshMacFromAWarmServer)
    ->Arg(600)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// On a Mac the interception CA lies in the console user's home, which is
// theirs: the helper reads it as that user to point Node.js at it once, and
// every later gate finds Node.js configured. A simulated root lies in a
// temporary folder of this machine's user alone; the console user is let
// through to the CA (and nowhere else) as on a Mac.
void let_the_console_user_read(const std::filesystem::path& root, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(file, fs::perms::others_read, fs::perm_options::add, ec);
  for (fs::path dir = file.parent_path(); !dir.empty() && dir != root.parent_path().parent_path();
       dir = dir.parent_path()) {
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add, ec);
  }
}

void BM_GateOnAnIntactInstallation(benchmark::State& state) {
  taviscor::platform::set_env("TAVISCOR_DELIVERY_MODE", "cdn-dev");
  Mac mac(std::chrono::milliseconds(0));
  if (!mac.bootstrap()) state.SkipWithError("the bootstrap failed");
  if (auto paths = mac.host->runtime_state->get(); paths && paths->get("node_ca_cert_path")) {
    let_the_console_user_read(mac.mac->root(), *paths->get("node_ca_cert_path"));
    // The first gate points Node.js at it; the timed ones find it so.
    if (!mac.gate()) state.SkipWithError("the first gate failed");
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!mac.gate()) state.SkipWithError("the gate failed");
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = taviscor::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = taviscor::bench::percentile(samples, 0.99);
  taviscor::platform::unset_env("TAVISCOR_DELIVERY_MODE");
}
BENCHMARK(BM_GateOnAnIntactInstallation)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Where the gate's time goes, p50 per phase in ms, as the gate runs them
// (prepare, fetch and assess with the helper's version check, then the
// reconciling execution, the lookups ahead running beside the first two),
// and what each of the host's looks and the extension start costs alone.
void BM_GatePhases(benchmark::State& state) {
  taviscor::platform::set_env("TAVISCOR_DELIVERY_MODE", "cdn-dev");
  Mac mac(std::chrono::milliseconds(0));
  if (!mac.bootstrap()) state.SkipWithError("the bootstrap failed");
  std::string ca;
  std::string node_ca;
  std::string extension;
  if (auto paths = mac.host->runtime_state->get(); paths && paths->get("node_ca_cert_path")) {
    let_the_console_user_read(mac.mac->root(), *paths->get("node_ca_cert_path"));
    if (!mac.gate()) state.SkipWithError("the first gate failed");
    ca = *paths->get("mitm_ca_path");
    node_ca = *paths->get("node_ca_cert_path");
    extension = *paths->get("network_extension_app_path");
  }
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  std::map<std::string, std::vector<double>> samples;
  const auto host = mac.host;
  const desktop::delivery_bridge::DeliveryHost& h = *host;
  for (auto _ : state) {
    auto at = Clock::now();
    auto prepared = desktop::delivery_bridge::prepare_delivery_engine(host);
    if (!prepared) {
      state.SkipWithError("prepare failed");
      break;
    }
    samples["prepare"].push_back(ms(at));
    at = Clock::now();
    desktop::delivery_bridge::start_ahead_lookups(host, *prepared->answers, prepared->paths.active_paths,
                                                  mac.mac->runtime().executor());
    auto plan = mac.mac->runtime().block_on(prepared->engine->fetch_release_plan());
    samples["fetch"].push_back(ms(at));
    if (!plan || !*plan) {
      state.SkipWithError("fetch failed");
      break;
    }
    at = Clock::now();
    auto assessed = mac.mac->runtime().block_on(
        prepared->engine->assess_release_plan(**plan, prepared->paths.active_paths));
    samples["assess"].push_back(ms(at));
    at = Clock::now();
    auto helper =
        desktop::delivery_bridge::helper_plan_requires_apply(h, (*plan)->operations, prepared->answers.get());
    samples["helper_version"].push_back(ms(at));
    if (!assessed || assessed->requires_apply || !helper || *helper) {
      state.SkipWithError("not an intact installation");
      break;
    }
    at = Clock::now();
    auto executed = mac.mac->runtime().block_on(
        prepared->engine->execute_release_plan(**plan, prepared->paths.active_paths));
    samples["reconcile"].push_back(ms(at));
    if (!executed) {
      state.SkipWithError("the reconcile failed");
      break;
    }
    at = Clock::now();
    desktop::delivery_bridge::apply_delivery_runtime_state(h, executed->active_paths,
                                                           prepared->answers.get());
    samples["publish"].push_back(ms(at));

    // Each look and the extension start alone.
    desktop::delivery_bridge::DesktopHostActions actions(host);
    desktop::delivery_bridge::DesktopSecretStore secrets(host);
    at = Clock::now();
    (void)h.helper().ensure_helper_running();
    samples["alone_helper_ping"].push_back(ms(at));
    at = Clock::now();
    (void)secrets.get_secret_blocking("rendezvous_secret");
    samples["alone_rendezvous_secret"].push_back(ms(at));
    at = Clock::now();
    (void)h.certificate_trusted(ca);
    samples["alone_certificate_lookup"].push_back(ms(at));
    at = Clock::now();
    (void)desktop::delivery_bridge::node_ca_is_configured(h, node_ca);
    samples["alone_node_ca_check"].push_back(ms(at));
    at = Clock::now();
    if (!actions.install_network_extension_blocking(extension))
      state.SkipWithError("the extension start failed");
    samples["alone_extension_start"].push_back(ms(at));
  }
  for (auto& [phase, values] : samples) state.counters[phase] = taviscor::bench::percentile(values, 0.5);
  taviscor::platform::unset_env("TAVISCOR_DELIVERY_MODE");
}
BENCHMARK(BM_GatePhases)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
