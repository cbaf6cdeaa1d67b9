// Feeds arbitrary bytes to the frame decoder in chunks whose sizes come from
// the input itself, and every payload it gives back to the MessagePack
// reader. Neither may crash, read out of bounds, or hold more memory than
// the bytes it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "taviscor/protocol/local_frame.hpp"
#include "taviscor/protocol/message_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a small limit or the audit socket's, so both the
  // refusal and the reading paths are reached.
  const std::uint32_t limit = (data[0] & 1) ? taviscor::protocol::kAuditFrameLimit : 64;
  const std::size_t step = 1 + (data[0] >> 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  taviscor::protocol::FrameDecoder frames(limit);
  for (std::size_t at = 0; at < stream.size(); at += step) {
    frames.feed(stream.substr(at, step));
    if (frames.capacity() > 2 * size + 64) std::abort();
    while (true) {
      auto next = frames.next();
      if (!next || !*next) break;
      (void)taviscor::protocol::decode_message_value(**next);
    }
  }
  (void)frames.finish();
  return 0;
}
