#include "support/fakes.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

#include <future>

#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

namespace taviscor::desktop::proxy::fakes {

std::expected<void, std::string> RecordingHelper::send_command(const protocol::HelperCommand& command) {
  auto answered = send_command_with_response(command);
  if (!answered) return std::unexpected(answered.error());
  return {};
}

std::expected<std::string, std::string> RecordingHelper::send_command_with_response(
    const protocol::HelperCommand& command) {
  const std::string name(protocol::command_name(command));
  {
    common::MutexLock lock(mutex_);
    received_.push_back(command);
  }
  if (on_command) on_command(name);
  if (failing.contains(name)) return std::unexpected("[Helper Error] " + name + " failed");
  if (name == "GetRendezvousSecret") return stored_secret;
  return std::string("done");
}

std::expected<void, std::string> RecordingHelper::ensure_helper_running() {
  if (unavailable) return std::unexpected(*unavailable);
  return {};
}

std::vector<std::string> RecordingHelper::names() const {
  common::MutexLock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& command : received_) out.emplace_back(protocol::command_name(command));
  return out;
}

std::vector<protocol::HelperCommand> RecordingHelper::commands() const {
  common::MutexLock lock(mutex_);
  return received_;
}

void RecordingHelper::clear() {
  common::MutexLock lock(mutex_);
  received_.clear();
}

FakeSidecar::FakeSidecar() : probe_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = probe_.local_endpoint().port();
  thread_ = std::thread([this] {
    auto work = asio::make_work_guard(io_);
    io_.run();
  });
}

FakeSidecar::~FakeSidecar() {
  asio::post(io_, [this] { stop_serving(); });
  io_.stop();
  thread_.join();
}

void FakeSidecar::stop_serving() {
  serving_ = false;
  if (control_) {
    asio::error_code ignored;
    control_->close(ignored);
    control_.reset();
  }
}

void FakeSidecar::kill_orphaned_processes() {
  ++orphan_kills_;
  // The "process" is gone: its sockets stop answering.
  std::promise<void> done;
  asio::post(io_, [&] {
    stop_serving();
    done.set_value();
  });
  done.get_future().wait();
}

std::expected<SidecarProcess, std::string> FakeSidecar::spawn(const SidecarLaunch& launch) {
  {
    common::MutexLock lock(mutex_);
    launches_.push_back(launch);
  }
  if (spawn_failure) return std::unexpected(*spawn_failure);
  std::filesystem::path control;
  for (const auto& [name, value] : launch.env) {
    if (name == "TAVISCOR_PROXY_CONTROL_SOCKET_PATH") control = value;
  }
  std::promise<void> done;
  asio::post(io_, [&] {
    std::error_code ec;
    std::filesystem::remove(control, ec);
    control_.emplace(io_, asio::local::stream_protocol::endpoint(control.string()));
    serving_ = true;
    accept_control();
    accept_probe();
    done.set_value();
  });
  done.get_future().wait();
  return SidecarProcess{.pid = 0, .name = "proxy-sidecar", .child = std::nullopt};
}

void FakeSidecar::accept_control() {
  if (!control_) return;
  control_->async_accept([this](asio::error_code error, asio::local::stream_protocol::socket socket) {
    if (error || !serving_) return;
    auto peer = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket));
    auto buffer = std::make_shared<asio::streambuf>();
    asio::async_read_until(*peer, *buffer, '\n', [this, peer, buffer](asio::error_code, std::size_t) {
      if (behaviour.control == FakeSidecarBehaviour::Control::pong) {
        asio::async_write(*peer, asio::buffer("pong\n", 5), [peer](asio::error_code, std::size_t) {});
      } else {
        asio::error_code ignored;
        peer->close(ignored);
      }
    });
    accept_control();
  });
}

void FakeSidecar::accept_probe() {
  probe_.async_accept([this](asio::error_code error, asio::ip::tcp::socket socket) {
    if (error) return;
    if (!serving_) {
      accept_probe();
      return;  // nobody listens: the connection is dropped
    }
    auto peer = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    auto buffer = std::make_shared<asio::streambuf>();
    asio::async_read_until(*peer, *buffer, "\r\n\r\n", [this, peer, buffer](asio::error_code, std::size_t) {
      auto answer = std::make_shared<std::string>(
          behaviour.probe_ok ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong"
                             : "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\npong");
      asio::async_write(*peer, asio::buffer(*answer), [peer, answer](asio::error_code, std::size_t) {
        asio::error_code ignored;
        peer->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      });
    });
    accept_probe();
  });
}

std::expected<platform::ToolResult, std::string> FakeSidecar::run_to_end(const std::filesystem::path&,
                                                                         const std::vector<std::string>&) {
  return platform::ToolResult{
      .exit_code = 1, .out = "", .err = "no CA here", .signal = 0, .core_dumped = false};
}

std::vector<SidecarLaunch> FakeSidecar::launches() const {
  common::MutexLock lock(mutex_);
  return launches_;
}

}  // namespace taviscor::desktop::proxy::fakes
