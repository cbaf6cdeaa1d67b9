// sim_macos: the stand-in for the macOS system tools of the simulated Mac.
//
//   sim_macos --sim-tool=NAME --sim-root=ROOT [ARG...]   one call of tool NAME
//   sim_macos layout ROOT [--console-user NAME] [--console-uid N] [--fresh]
//
// The launchers that lay_out_root installs at each tool's macOS path make
// the first form; scripts/run uses the second. See README.md.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sim.hpp"
#include "taviscor/sim_macos/sim_root.hpp"

namespace sm = taviscor::sim_macos;

namespace {

int layout(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: sim_macos layout ROOT [--console-user NAME] [--console-uid N] [--fresh]\n", stderr);
    return 64;
  }
  sm::LayoutOptions options;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fresh") {
      options.keep_state = false;
    } else if (arg == "--console-user" && i + 1 < argc) {
      options.console_user.name = argv[++i];
    } else if (arg == "--console-uid" && i + 1 < argc) {
      auto uid = sm::parse_number(argv[++i], 1, 0x7fffffff);
      if (!uid) {
        std::fputs("sim_macos: --console-uid takes a positive number\n", stderr);
        return 64;
      }
      options.console_user.uid = static_cast<int>(*uid);
    } else {
      std::fprintf(stderr, "sim_macos: unknown layout option %s\n", arg.c_str());
      return 64;
    }
  }
  options.program = std::filesystem::canonical("/proc/self/exe");
  auto made = sm::lay_out_root(argv[2], options);
  if (!made) {
    std::fprintf(stderr, "sim_macos: %s\n", made.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "layout") return layout(argc, argv);
  constexpr std::string_view kTool = "--sim-tool=", kRoot = "--sim-root=";
  if (argc < 3 || !std::string_view(argv[1]).starts_with(kTool) ||
      !std::string_view(argv[2]).starts_with(kRoot)) {
    std::fputs("sim_macos: run through the tools of a laid-out root (see platform/sim_macos/README.md)\n",
               stderr);
    return 64;
  }
  const std::string tool(std::string_view(argv[1]).substr(kTool.size()));
  const std::filesystem::path root(std::string_view(argv[2]).substr(kRoot.size()));
  ::signal(SIGPIPE, SIG_IGN);
  const int result = sm::run_call(root, tool, std::vector<std::string>(argv + 3, argv + argc));
  if (result < 0) {
    // The program this call ran ended by a signal: end the same way.
    std::fflush(nullptr);
    ::signal(-result, SIG_DFL);
    ::raise(-result);
  }
  return result;
}
