#include "taviscor/sidecar/frame_client.hpp"

#include <cerrno>
#include <vector>

namespace taviscor::sidecar {

std::expected<FrameClient, std::string> FrameClient::connect(platform::Env& env,
                                                             const std::filesystem::path& path,
                                                             std::chrono::milliseconds timeout) {
  auto stream = env.connect_unix(path);
  if (!stream) return std::unexpected("connect " + path.string() + ": " + stream.error().message());
  if (auto bounded = (*stream)->set_timeout(timeout); !bounded)
    return std::unexpected(bounded.error().message());
  return FrameClient(std::move(*stream));
}

std::expected<void, std::string> FrameClient::send_frame(std::string_view payload) {
  return send_raw(protocol::encode_frame(payload));
}

std::expected<void, std::string> FrameClient::send_raw(std::string_view bytes) {
  if (auto written = stream_->write_all(bytes); !written) {
    closed_by_peer_ = written.error().code == EPIPE || written.error().code == ECONNRESET;
    return std::unexpected("write: " + written.error().message());
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> FrameClient::read_frame() {
  std::vector<char> chunk(64 * 1024);
  while (true) {
    auto next = frames_.next();
    if (!next) return std::unexpected(next.error().message);
    if (*next) return std::move(*next);
    auto got = stream_->read_some(chunk);
    if (!got) {
      if (got.error().code == EAGAIN || got.error().code == EWOULDBLOCK) {
        return std::unexpected(std::string("no reply in time"));
      }
      // A peer that closes with unread bytes of ours makes the read fail
      // with a reset: that is the end of the connection too.
      if (got.error().code == ECONNRESET) return std::optional<std::string>{};
      return std::unexpected("read: " + got.error().message());
    }
    if (*got == 0) {
      if (auto ended = frames_.finish(); !ended) return std::unexpected(ended.error().message);
      return std::optional<std::string>{};
    }
    frames_.feed(std::string_view(chunk.data(), *got));
  }
}

void FrameClient::close() { stream_->close(); }

}  // namespace taviscor::sidecar
