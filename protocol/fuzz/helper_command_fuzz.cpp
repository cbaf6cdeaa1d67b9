// Feeds arbitrary bytes to the helper's frame scanner, then the value it
// cuts out to the command and reply readers. Nothing may crash or read
// past the value, and whatever reads as a command or a reply must come
// back from its own compact form unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "taviscor/protocol/helper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = taviscor::protocol;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const protocol::FrameScan scan = protocol::scan_frame(bytes);
  if (scan.state == protocol::FrameScan::State::complete && scan.end > size) std::abort();
  // The scanner stops where a stream reader would; the readers also see the
  // whole input, as a value with trailing bytes must be refused.
  for (const std::string_view value :
       {scan.state == protocol::FrameScan::State::complete ? bytes.substr(0, scan.end) : bytes, bytes}) {
    if (auto command = protocol::decode_command(value)) {
      const std::string wire = protocol::encode_command(*command);
      auto again = protocol::decode_command(wire);
      if (!again || protocol::encode_command(*again) != wire) std::abort();
      const protocol::FrameScan whole = protocol::scan_frame(wire);
      if (whole.state != protocol::FrameScan::State::complete || whole.end != wire.size()) std::abort();
      (void)protocol::describe_command(*command);
    }
    if (auto response = protocol::decode_response(value)) {
      const std::string wire = protocol::encode_response(*response);
      auto again = protocol::decode_response(wire);
      if (!again || *again != *response) std::abort();
    }
  }
  return 0;
}
