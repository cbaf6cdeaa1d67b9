#pragma once

// Doubles of the proxy lifecycle's outside world: a helper that records
// every command and answers as told, and a sidecar launcher whose "process"
// is a control socket and a probe port served in this test process.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/desktop/proxy/sidecar.hpp"
#include "taviscor/helper/client.hpp"

namespace taviscor::desktop::proxy::fakes {

class RecordingHelper final : public helper::HelperLink {
 public:
  std::expected<void, std::string> send_command(const protocol::HelperCommand& command) override;
  std::expected<std::string, std::string> send_command_with_response(
      const protocol::HelperCommand& command) override;
  std::expected<void, std::string> ensure_helper_running() override;

  // The names of the commands received, in order (Ping of the readiness wait not included).
  std::vector<std::string> names() const;
  std::vector<protocol::HelperCommand> commands() const;
  void clear();

  // Commands answered with an error.
  std::set<std::string> failing;
  // The readiness wait's failure text; none: the helper answers.
  std::optional<std::string> unavailable;
  // GetRendezvousSecret's answer.
  std::string stored_secret;
  // Runs inside each command, before it is answered.
  std::function<void(const std::string& name)> on_command;

 private:
  mutable common::Mutex mutex_;
  std::vector<protocol::HelperCommand> received_ TAVISCOR_GUARDED_BY(mutex_);
};

// How the fake sidecar answers.
struct FakeSidecarBehaviour {
  enum class Control { pong, close_silently };
  Control control = Control::pong;
  bool probe_ok = true;
};

class FakeSidecar final : public SidecarLauncher {
 public:
  FakeSidecar();
  ~FakeSidecar() override;

  void kill_orphaned_processes() override;
  std::expected<SidecarProcess, std::string> spawn(const SidecarLaunch& launch) override;
  std::expected<platform::ToolResult, std::string> run_to_end(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args) override;

  // The probe port it serves once spawned (reserved when constructed).
  std::uint16_t port() const { return port_; }
  std::vector<SidecarLaunch> launches() const;
  int orphan_kills() const { return orphan_kills_.load(); }
  bool serving() const { return serving_.load(); }

  FakeSidecarBehaviour behaviour;
  std::optional<std::string> spawn_failure;

 private:
  void accept_control();
  void accept_probe();
  void stop_serving();

  asio::io_context io_;
  asio::ip::tcp::acceptor probe_;
  std::optional<asio::local::stream_protocol::acceptor> control_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> serving_{false};
  std::atomic<int> orphan_kills_{0};
  mutable common::Mutex mutex_;
  std::vector<SidecarLaunch> launches_ TAVISCOR_GUARDED_BY(mutex_);
};

}  // namespace taviscor::desktop::proxy::fakes
