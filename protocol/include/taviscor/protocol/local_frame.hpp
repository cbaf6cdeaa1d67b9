#pragma once

// The frame of the local sockets (audit, monitoring, policy control): a
// 4-byte big-endian payload length N followed by N payload bytes, with no
// magic, version or terminator. The same in both directions.
//
// `FrameDecoder` takes bytes as they arrive and gives back whole payloads.
// Its buffer grows only with the bytes actually received, so a peer that
// announces a large frame and sends nothing makes it allocate nothing:
//
//   protocol::FrameDecoder frames(protocol::kAuditFrameLimit);
//   frames.feed(chunk);                          // any split of the stream
//   while (true) {
//     auto next = frames.next();
//     if (!next) return fail(next.error().message);   // "Payload too large: ..."
//     if (!*next) break;                              // needs more bytes
//     handle(**next);
//   }
//   // at the end of the stream:
//   if (auto ended = frames.finish(); !ended) ...     // "early eof"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace taviscor::protocol {

// Inbound limits of the three sockets: a length equal to the limit is read,
// one above it is refused before any payload byte.
inline constexpr std::uint32_t kAuditFrameLimit = 16u * 1024 * 1024;
inline constexpr std::uint32_t kMonitoringFrameLimit = 64u * 1024 * 1024;
inline constexpr std::uint32_t kPolicyControlFrameLimit = 1u * 1024 * 1024;

inline constexpr std::size_t kFrameHeaderBytes = 4;

enum class FrameErrorKind : std::uint8_t {
  too_large,  // the announced length is above the limit
  early_eof,  // the stream ended inside a payload
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::too_large;
  std::uint32_t length = 0;  // the announced payload length
  std::string message;       // "Payload too large: 16777217 bytes", "early eof"
};

class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint32_t limit) : limit_(limit) {}

  // Appends received bytes.
  void feed(std::string_view bytes);

  // The next whole payload, nothing when more bytes are needed, or the
  // error of a refused length. After an error the decoder stays failed.
  [[nodiscard]] std::expected<std::optional<std::string>, FrameError> next();

  // At the end of the stream: fine when it ended between frames or inside
  // the 4 length bytes, "early eof" when it ended inside a payload.
  [[nodiscard]] std::expected<void, FrameError> finish() const;

  // Bytes received and not yet given back as a payload.
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }
  // The buffer's reserved size (what the decoder holds in memory).
  [[nodiscard]] std::size_t capacity() const { return buffer_.capacity(); }

 private:
  void compact();

  std::uint32_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the frame being read
  std::optional<FrameError> failed_;
};

// The big-endian length of a payload, the 4 bytes a frame starts with.
[[nodiscard]] std::string frame_header(std::size_t payload_size);
// One whole frame: header and payload.
[[nodiscard]] std::string encode_frame(std::string_view payload);

}  // namespace taviscor::protocol
