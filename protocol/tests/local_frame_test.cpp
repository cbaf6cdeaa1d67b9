#include "taviscor/protocol/local_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taviscor::protocol {
namespace {

std::string length_bytes(std::uint32_t n) { return frame_header(n); }

// Every payload the decoder gives back for `stream` fed in chunks of `step`.
std::vector<std::string> decode_all(FrameDecoder& frames, std::string_view stream, std::size_t step) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    frames.feed(stream.substr(at, step));
    while (true) {
      auto next = frames.next();
      EXPECT_TRUE(next.has_value());
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(LocalFrame, PayloadsComeBackWholeWhateverTheSplitOfTheStream) {
  const std::string stream = encode_frame("first") + encode_frame("") + encode_frame(std::string(70000, 'x'));
  for (std::size_t step :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{4096}, stream.size()}) {
    FrameDecoder frames(kAuditFrameLimit);
    const auto payloads = decode_all(frames, stream, step);
    ASSERT_EQ(payloads.size(), 3u) << "step " << step;
    EXPECT_EQ(payloads[0], "first");
    EXPECT_EQ(payloads[1], "");
    EXPECT_EQ(payloads[2].size(), 70000u);
    EXPECT_TRUE(frames.finish().has_value());
    EXPECT_EQ(frames.buffered(), 0u);
  }
}

TEST(LocalFrame, HeaderIsBigEndian) {
  EXPECT_EQ(frame_header(0x01020304), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(encode_frame("ab"), std::string("\0\0\0\x02"
                                            "ab",
                                            6));
}

TEST(LocalFrame, LengthAtTheLimitIsReadAndOneAboveIsRefusedBeforeThePayload) {
  {
    FrameDecoder frames(kAuditFrameLimit);
    frames.feed(length_bytes(kAuditFrameLimit));
    auto next = frames.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());  // waits for the payload
  }
  FrameDecoder frames(kAuditFrameLimit);
  frames.feed(length_bytes(kAuditFrameLimit + 1));
  auto next = frames.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, FrameErrorKind::too_large);
  EXPECT_EQ(next.error().message, "Payload too large: 16777217 bytes");
  // The decoder stays failed, whatever arrives afterwards.
  frames.feed(encode_frame("x"));
  EXPECT_FALSE(frames.next().has_value());
}

TEST(LocalFrame, AnnouncedLengthAllocatesNothingBeforeTheBytesArrive) {
  FrameDecoder frames(kMonitoringFrameLimit);
  frames.feed(length_bytes(kMonitoringFrameLimit));
  frames.feed(std::string(100, 'x'));
  ASSERT_TRUE(frames.next().has_value());
  EXPECT_LT(frames.capacity(), 4096u);
}

TEST(LocalFrame, EndOfStreamBetweenFramesOrInsideTheLengthIsNormalInsideAPayloadIsEarlyEof) {
  struct Case {
    std::string tail;
    bool normal;
  };
  const std::vector<Case> cases = {
      {"", true},
      {std::string("\0\0", 2), true},
      {std::string("\0\0\0", 3), true},
      {length_bytes(5), false},
      {length_bytes(5) + "abc", false},
  };
  for (const auto& c : cases) {
    FrameDecoder frames(kAuditFrameLimit);
    frames.feed(encode_frame("done") + c.tail);
    ASSERT_TRUE(frames.next().has_value());
    ASSERT_TRUE(frames.next().has_value());
    auto ended = frames.finish();
    EXPECT_EQ(ended.has_value(), c.normal) << c.tail.size();
    if (!c.normal) {
      EXPECT_EQ(ended.error().kind, FrameErrorKind::early_eof);
      EXPECT_EQ(ended.error().message, "early eof");
    }
  }
}

}  // namespace
}  // namespace taviscor::protocol
