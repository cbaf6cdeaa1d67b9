#pragma once

// The policy control socket "policy_control.sock": the proxy sidecar
// subscribes by connecting, receives the current snapshot frame at once and
// a fresh one after every policy change. Frames it sends back are read and
// dropped (at most 1 MiB each); a frame begun must be whole within the
// options' time limit, and the incomplete frames of all connections share
// one budget, so peers that start frames and stall hold neither memory nor
// connections for long.
//
//   PolicyControl control({.runtime = &runtime, .env = &env});
//   control.set_store(store);                         // once the store is open
//   if (auto started = control.start(data_dir / "policy_control.sock"); !started) ...
//   ...
//   if (auto sent = control.broadcast_policy_engine_snapshot(); !sent) answer(sent.error());
//
// Each subscriber keeps at most one frame waiting: a newer snapshot replaces
// an unsent older one, so a slow or stuck sidecar costs one frame of memory
// and still ends up with the newest policy. Frames carry the order in which
// their builds began, and a subscriber never takes a frame older than one it
// was already given (a first frame whose build raced a broadcast cannot
// overwrite the broadcast's newer policy).
//
// Thread-safe. Connections run as tasks on the runtime; a broadcast runs on
// the calling thread (it reads the database: call it from the blocking pool,
// never from an executor thread).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/desktop/local_socket/local_socket.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/runtime/runtime.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::desktop::policy_control {

struct PolicyControlOptions {
  runtime::Runtime* runtime = nullptr;  // required
  platform::Env* env = nullptr;         // required
  local_socket::LogFn log = local_socket::process_log();
  // The user id peers must have; none: this process's real user id.
  std::optional<std::uint32_t> expected_uid;
  // A frame begun must be whole within this, or its connection is closed
  // ("Client error: frame not completed within {} ms"); a connection may
  // stay quiet between frames.
  std::chrono::milliseconds frame_time_limit{30'000};
  // What incomplete frames of all connections together may hold (besides
  // each frame's first 64 KiB); a connection over it waits. Room for two
  // frames of the largest size at once.
  std::size_t frame_budget_bytes = 2 * std::size_t{protocol::kPolicyControlFrameLimit};
};

class PolicyControl {
 public:
  explicit PolicyControl(PolicyControlOptions options);
  ~PolicyControl();
  PolicyControl(const PolicyControl&) = delete;
  PolicyControl& operator=(const PolicyControl&) = delete;

  // The store the snapshots are built from; until it is set, a new
  // subscriber gets no first frame and a broadcast sends nothing.
  void set_store(store::TaviscorStore store);

  // Opens the socket at `socket_path` (folder, stale file, bind, mode 0600,
  // "[PolicyControl] Listening on ...") here, then accepts in a task. A
  // set-up failure is logged as "[PolicyControl] Server stopped: ..." and
  // returned; so is a later accept failure (logged only).
  [[nodiscard]] std::expected<void, std::string> start(const std::filesystem::path& socket_path);

  // Rebuilds the snapshot from the store, compiles it and queues the frame to
  // every subscriber, dropping subscribers whose connection has ended, then
  // logs the broadcast line. Succeeds without a frame while no store is set;
  // fails with the build's text, sending nothing. Blocks on the database.
  [[nodiscard]] std::expected<void, std::string> broadcast_policy_engine_snapshot();

  // Stops accepting and ends every connection; for the application's exit.
  void stop();

  [[nodiscard]] std::size_t subscriber_count() const;
  // The budget its connections' incomplete frames share.
  [[nodiscard]] const local_socket::FrameBudget& frame_budget() const;

  struct Shared;  // what the server's tasks share with it

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace taviscor::desktop::policy_control

namespace taviscor::desktop::policy_control {

// The application's managed state: its one policy control server, made by
// the entry before the event loop runs and started by the setup step.
struct PolicyControlState {
  std::shared_ptr<policy_control::PolicyControl> control;
};

}  // namespace taviscor::desktop::policy_control
