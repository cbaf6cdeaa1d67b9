#pragma once

// The sidecar's subscription to the application's policy: it connects to the
// policy control socket and receives a snapshot frame at once and another
// after every policy change, until the application ends the connection.
//
//   auto ended = sidecar::subscribe_policy(env, socket, {}, [&](const sidecar::PolicySnapshotFrame& frame) {
//     apply(frame.snapshot);            // {"allowed_match_forms", "defaults", ...}
//     return true;                      // false: stop here
//   });
//   if (!ended) log(ended.error());
//
// Blocks the calling thread for the life of the subscription: run it on a
// thread of its own beside whatever else the sidecar serves.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "taviscor/platform/env.hpp"

namespace taviscor::sidecar {

struct PolicySnapshotFrame {
  std::size_t index = 0;    // 0 for the frame received on connecting
  std::string payload;      // the frame's MessagePack bytes
  nlohmann::json snapshot;  // the decoded "snapshot" map
};

struct PolicySubscriptionOptions {
  // Longest wait for the next frame; zero waits for ever (a policy may go
  // unchanged for days).
  std::chrono::milliseconds timeout{0};
};

// Hands each frame to `on_frame` in arrival order. Succeeds when the
// application ends the connection between frames or `on_frame` returns
// false; fails when the socket cannot be reached, a read fails or times
// out, or a frame is not a "policy_engine_snapshot" envelope (the text says
// which).
[[nodiscard]] std::expected<void, std::string> subscribe_policy(
    platform::Env& env, const std::filesystem::path& socket, const PolicySubscriptionOptions& options,
    const std::function<bool(const PolicySnapshotFrame&)>& on_frame);

}  // namespace taviscor::sidecar
