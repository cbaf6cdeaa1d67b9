// delivery_kill_probe: executes one release with the engine, for the crash
// tests, and can die by SIGKILL in the middle of it.
//
//   delivery_kill_probe ROOT MANIFEST PATHS [KILL_AT]
//
// ROOT holds the delivery root ("delivery") and everything the release
// installs; MANIFEST is a development manifest with file:// sources; PATHS
// a JSON object of logical keys to paths. With KILL_AT = n the process is
// killed before its n-th file write or rename. Prints "ok N" (the writes and
// renames the execution made) or "error DIAGNOSTIC" and exits 0 or 1.
// MANIFEST "-" executes nothing: the engine's settled release state is read
// (what an offline start falls back on) and "state RELEASE_ID" printed.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "taviscor/delivery/engine.hpp"
#include "taviscor/platform/sim_env.hpp"

namespace {

using namespace taviscor;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

asio::awaitable<delivery::Result<delivery::ExecutionSummary>> install(const delivery::DeliveryEngine& engine,
                                                                      delivery::ActivePaths paths) {
  auto plan = co_await engine.fetch_release_plan();
  if (!plan) co_return std::unexpected(plan.error());
  co_return co_await engine.execute_release_plan(**plan, std::move(paths));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: delivery_kill_probe ROOT MANIFEST PATHS [KILL_AT]\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  platform::SimEnv env(platform::SimEnvOptions{.root = root});
  delivery::ActivePaths paths;
  const auto listed = nlohmann::json::parse(read_text(argv[3]));
  for (const auto& [key, value] : listed.items()) paths.paths[key] = value.get<std::string>();
  auto engine =
      delivery::DeliveryEngineBuilder(root / "delivery", root / "delivery/state/active_paths.json")
          .with_manifest_backend(std::make_shared<delivery::FilesystemManifestBackend>(
              argv[2], delivery::ManifestSourceOptions{.development_mode = true,
                                                       .caller_run_mode = delivery::RunMode::development}))
          .with_artifact_fetcher(std::make_shared<delivery::FilesystemArtifactFetcher>())
          .with_env(&env)
          .build();
  if (!engine) {
    std::cerr << "error " << engine.error().diagnostic() << std::endl;
    return 1;
  }
  if (std::string(argv[2]) == "-") {
    auto state = (*engine)->load_settled_release_state();
    if (!state) {
      std::cerr << "error " << state.error().diagnostic() << std::endl;
      return 1;
    }
    std::cerr << "state " << state->release_id.value_or("none") << std::endl;
    return 0;
  }
  const std::size_t before = env.count(platform::Op::write) + env.count(platform::Op::rename);
  if (argc == 5)
    env.kill_at({platform::Op::write, platform::Op::rename}, std::strtoull(argv[4], nullptr, 10));
  asio::io_context io;
  auto done = asio::co_spawn(io, install(**engine, paths), asio::use_future);
  io.run();
  auto summary = done.get();
  if (!summary) {
    std::cerr << "error " << summary.error().diagnostic() << std::endl;
    return 1;
  }
  std::cerr << "ok " << (env.count(platform::Op::write) + env.count(platform::Op::rename) - before)
            << std::endl;
  return 0;
}
