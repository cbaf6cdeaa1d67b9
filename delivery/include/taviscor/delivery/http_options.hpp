#pragma once

// Limits of every HTTP transfer of the delivery engine. The manifest and the
// artifacts come from the network: a server that stalls, redirects to a
// plain-text location or sends without end must end the transfer, not hang
// or fill the disk. The system proxy is never used (it may be the
// application's own interception proxy).

#include <chrono>
#include <cstdint>
#include <string>

namespace taviscor::delivery {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer slower than `low_speed_bytes` per second for the whole window
  // is abandoned.
  std::uint64_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_window{30};
  long max_redirects = 5;
  // Largest manifest body accepted (artifacts are capped by their declared size).
  std::uint64_t max_manifest_bytes = 8u << 20;
  // Extra trusted certificates (PEM) for https; empty: the system's store only.
  std::string ca_file;
};

}  // namespace taviscor::delivery
