// The stand-in proxy sidecar: the real one is an external component; this
// one speaks its side of the application's local sockets for tests,
// benchmarks and manual runs. `sidecar <command> [arguments]`.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/platform/env.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/sidecar/commands.hpp"

namespace {

struct Command {
  std::string_view name;
  taviscor::sidecar::CommandFn run;
  std::string_view summary;
};

// One line per command.
constexpr Command kCommands[] = {
    {"audit", taviscor::sidecar::run_audit, "send audit requests described in JSON and print the replies"},
    {"all", taviscor::sidecar::run_serve, "serve as the application starts the sidecar (its 13 arguments)"},
    {"serve", taviscor::sidecar::run_serve, "the same as all"},
    {"prime-ca", taviscor::sidecar::run_prime_ca, "write the interception CA into --confdir"},
    {"monitor", taviscor::sidecar::run_monitor,
     "send monitoring frames (MessagePack or JSON) described in JSON"},
    {"subscribe", taviscor::sidecar::run_subscribe,
     "subscribe to the policy control socket and print each snapshot"},
};

void usage(std::ostream& out) {
  out << "usage: sidecar <command> [arguments]\ncommands:\n";
  for (const auto& command : kCommands) out << "  " << command.name << "  " << command.summary << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    usage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  for (const auto& command : kCommands) {
    if (args[0] != command.name) continue;
    taviscor::sidecar::CommandIo io{
        .in = std::cin,
        .out = std::cout,
        .err = std::cerr,
        .env = taviscor::platform::default_env(),
        .get_env = [](std::string_view name) { return taviscor::platform::get_env(name); }};
    return command.run(std::span<const std::string>(args).subspan(1), io);
  }
  std::cerr << "sidecar: unknown command \"" << args[0] << "\"\n";
  usage(std::cerr);
  return 2;
}
