#pragma once

// A blocking client of one local socket: writes frames (or any bytes) and
// reads the frames that come back, through the platform's Unix streams.
//
//   auto client = sidecar::FrameClient::connect(env, path, std::chrono::seconds(60));
//   if (!client) return fail(client.error());
//   (void)client->send_frame(payload);
//   auto reply = client->read_frame();   // a payload, none when the peer closed, or an error

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taviscor/platform/env.hpp"
#include "taviscor/protocol/local_frame.hpp"

namespace taviscor::sidecar {

// Replies carry at most a sealed copy of a request's text, so they stay
// under the largest inbound limit of the sockets.
inline constexpr std::uint32_t kReplyFrameLimit = protocol::kMonitoringFrameLimit;

class FrameClient {
 public:
  // Connects to `path`; every later read and write waits at most `timeout`
  // (zero: for ever).
  [[nodiscard]] static std::expected<FrameClient, std::string> connect(platform::Env& env,
                                                                       const std::filesystem::path& path,
                                                                       std::chrono::milliseconds timeout);

  // One frame around `payload`.
  [[nodiscard]] std::expected<void, std::string> send_frame(std::string_view payload);
  // Bytes as they are (hostile frames, partial frames).
  [[nodiscard]] std::expected<void, std::string> send_raw(std::string_view bytes);
  // Whether a write failed because the peer had already closed the
  // connection (it may refuse a peer at once, before reading anything).
  [[nodiscard]] bool closed_by_peer() const { return closed_by_peer_; }

  // The next frame's payload; none when the peer ended the connection
  // between frames; an error for a read failure, a time-out or a stream that
  // ends inside a frame.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read_frame();

  void close();

 private:
  explicit FrameClient(std::unique_ptr<platform::UnixStream> stream) : stream_(std::move(stream)) {}

  std::unique_ptr<platform::UnixStream> stream_;
  protocol::FrameDecoder frames_{kReplyFrameLimit};
  bool closed_by_peer_ = false;
};

}  // namespace taviscor::sidecar
