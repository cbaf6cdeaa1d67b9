#include "taviscor/protocol/local_frame.hpp"

#include <fmt/format.h>

namespace taviscor::protocol {
namespace {

std::uint32_t read_length(std::string_view bytes) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

}  // namespace

void FrameDecoder::feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  compact();
  buffer_.append(bytes);
}

void FrameDecoder::compact() {
  // Drop the payloads already given back once they are the larger part of
  // the buffer, so a long pipelined stream does not keep them all.
  if (start_ == 0) return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    return;
  }
  if (start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

std::expected<std::optional<std::string>, FrameError> FrameDecoder::next() {
  if (failed_) return std::unexpected(*failed_);
  const std::string_view pending = std::string_view(buffer_).substr(start_);
  if (pending.size() < kFrameHeaderBytes) return std::nullopt;
  const std::uint32_t length = read_length(pending);
  if (length > limit_) {
    failed_ =
        FrameError{FrameErrorKind::too_large, length, fmt::format("Payload too large: {} bytes", length)};
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    return std::unexpected(*failed_);
  }
  if (pending.size() - kFrameHeaderBytes < length) return std::nullopt;
  std::string payload(pending.substr(kFrameHeaderBytes, length));
  start_ += kFrameHeaderBytes + length;
  if (start_ == buffer_.size()) compact();
  return payload;
}

std::expected<void, FrameError> FrameDecoder::finish() const {
  if (failed_) return std::unexpected(*failed_);
  const std::size_t pending = buffer_.size() - start_;
  if (pending <= kFrameHeaderBytes) {
    // Fewer than four length bytes: the peer left between frames. Four
    // bytes of a zero length are a whole (empty) frame.
    if (pending < kFrameHeaderBytes) return {};
    if (read_length(std::string_view(buffer_).substr(start_)) == 0) return {};
  }
  return std::unexpected(FrameError{
      FrameErrorKind::early_eof,
      pending >= kFrameHeaderBytes ? read_length(std::string_view(buffer_).substr(start_)) : 0, "early eof"});
}

std::string frame_header(std::size_t payload_size) {
  const auto n = static_cast<std::uint32_t>(payload_size);
  return std::string{static_cast<char>((n >> 24) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

std::string encode_frame(std::string_view payload) {
  std::string frame = frame_header(payload.size());
  frame.append(payload);
  return frame;
}

}  // namespace taviscor::protocol
