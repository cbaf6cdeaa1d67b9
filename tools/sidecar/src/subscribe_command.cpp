// `sidecar subscribe`: the stand-in sidecar's subscription to the policy.
//
//   sidecar subscribe [--socket PATH] [--count N] [--timeout-ms MS]
//
// The socket defaults to TAVISCOR_POLICY_SOCKET_PATH, as for the real
// sidecar. Prints one line per snapshot frame received:
//   {"index":0,"bytes":1199,"snapshot":{"allowed_match_forms":[...],"defaults":[...],...}}
// and ends after N frames, when the application closes the connection
// (status 0), or on an error (a line {"error":"..."}, status 1). Status 2
// for bad arguments.

#include <charconv>

#include "taviscor/sidecar/commands.hpp"
#include "taviscor/sidecar/policy_subscription.hpp"

namespace taviscor::sidecar {
namespace {

constexpr std::string_view kUsage =
    "usage: sidecar subscribe [--socket PATH] [--count N] [--timeout-ms MS]\n";

std::optional<long long> non_negative(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int run_subscribe(std::span<const std::string> args, CommandIo io) {
  std::string socket;
  std::optional<long long> count;
  PolicySubscriptionOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--socket" && has_value) {
      socket = args[++i];
    } else if (args[i] == "--count" && has_value && non_negative(args[i + 1]).value_or(0) > 0) {
      count = non_negative(args[++i]);
    } else if (args[i] == "--timeout-ms" && has_value && non_negative(args[i + 1])) {
      options.timeout = std::chrono::milliseconds(*non_negative(args[++i]));
    } else {
      io.err << "sidecar subscribe: bad argument \"" << args[i] << "\"\n" << kUsage;
      return 2;
    }
  }
  if (socket.empty()) socket = io.get_env("TAVISCOR_POLICY_SOCKET_PATH").value_or("");
  if (socket.empty()) {
    io.err << "sidecar subscribe: no socket: give --socket or TAVISCOR_POLICY_SOCKET_PATH\n" << kUsage;
    return 2;
  }
  auto ended = subscribe_policy(io.env, socket, options, [&](const PolicySnapshotFrame& frame) {
    nlohmann::ordered_json line = {
        {"index", frame.index}, {"bytes", frame.payload.size()}, {"snapshot", frame.snapshot}};
    io.out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n'
           << std::flush;
    return !count || static_cast<long long>(frame.index) + 1 < *count;
  });
  if (!ended) {
    io.out << nlohmann::ordered_json{{"error", ended.error()}}.dump() << '\n' << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace taviscor::sidecar
