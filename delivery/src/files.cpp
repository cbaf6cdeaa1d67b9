#include "files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace taviscor::delivery::files {

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(DeliveryError::io(path.string() + ": " + std::strerror(EISDIR)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    return std::unexpected(DeliveryError::io(path.string() + ": " + std::strerror(error)));
  }
  std::string out;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.size() > max_bytes) {
      return std::unexpected(
          DeliveryError::io(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
  if (in.bad()) return std::unexpected(DeliveryError::io(path.string() + ": read failed"));
  return out;
}

}  // namespace taviscor::delivery::files
