// A monitoring frame's payload on arbitrary bytes (MessagePack or JSON, as a
// peer sends it). What the decoder accepts must be an object, and the
// writer's view of it must be made without fault: its store entry, whose
// payload text the strict reader takes back as the same object, and its AI
// request sample.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "taviscor/common/strict_json.hpp"
#include "taviscor/desktop/monitoring/monitoring.hpp"
#include "taviscor/desktop/monitoring/queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace taviscor::desktop::monitoring;
  auto decoded = decode_monitoring_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  if (!decoded->is_object()) {
    std::fprintf(stderr, "an accepted payload is not an object\n");
    std::abort();
  }
  const MonitoringEnvelope envelope{.message_id = "fuzz", .payload = *decoded};
  const auto entry = monitoring_entry(envelope, 1'700'000'000'000);
  auto stored = taviscor::common::parse_strict_json(entry.data_json);
  if (!stored || *stored != *decoded) {
    std::fprintf(stderr, "the stored payload text does not read back as the payload\n");
    std::abort();
  }
  (void)ai_request_sample(*decoded);
  return 0;
}
