#pragma once

// The commands of the stand-in sidecar, one function each (and one source
// file each in src/). `program/main.cpp` dispatches on the first word.

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "taviscor/platform/env.hpp"

namespace taviscor::sidecar {

// What a command prints to and runs against.
struct CommandIo {
  std::istream& in;   // a description given as "-"
  std::ostream& out;  // results, one JSON document a line
  std::ostream& err;  // usage and errors
  platform::Env& env;
  // The process environment, as the real sidecar reads its settings
  // (socket paths, RENDEZVOUS_SECRET).
  std::function<std::optional<std::string>(std::string_view)> get_env;
};

// A command's arguments are those after its name; the result is the
// process's exit status.
using CommandFn = int (*)(std::span<const std::string> args, CommandIo io);

// `audit`: sends audit requests described in JSON over the audit socket and
// prints each reply (src/audit_command.cpp).
[[nodiscard]] int run_audit(std::span<const std::string> args, CommandIo io);

// `all` (and `serve`): the sidecar as the desktop application starts it:
// control socket, HTTP proxy with the readiness probe, inline audits, policy
// subscription, fault switches (src/serve_command.cpp).
[[nodiscard]] int run_serve(std::span<const std::string> args, CommandIo io);

// `prime-ca --confdir DIR`: writes the interception CA (src/prime_ca_command.cpp).
[[nodiscard]] int run_prime_ca(std::span<const std::string> args, CommandIo io);
// `monitor`: sends monitoring frames (MessagePack or JSON) described in JSON
// over the monitoring socket (src/monitor_command.cpp).
[[nodiscard]] int run_monitor(std::span<const std::string> args, CommandIo io);

// `subscribe`: subscribes to the policy control socket and prints every
// snapshot frame received (src/subscribe_command.cpp).
[[nodiscard]] int run_subscribe(std::span<const std::string> args, CommandIo io);

}  // namespace taviscor::sidecar
