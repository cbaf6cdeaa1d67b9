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

namespace taviscor::delivery::files {

namespace fs = std::filesystem;

Result<NewFile> NewFile::create(const fs::path& path) {
  // "x": O_CREAT | O_EXCL, which also refuses a link standing at the path.
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr) {
    const int error = errno;
    return std::unexpected(DeliveryError::io(path.string() + ": " + std::strerror(error)));
  }
  return NewFile(file, path);
}

NewFile::~NewFile() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<void> NewFile::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    const int error = errno;
    return std::unexpected(DeliveryError::io(path_.string() + ": " + std::strerror(error)));
  }
  return {};
}

Result<void> NewFile::finish() {
  std::FILE* file = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(file) == 0;
  const int error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!flushed || !closed)
    return std::unexpected(DeliveryError::io(path_.string() + ": " + std::strerror(error)));
  return {};
}

Result<void> copy_file(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return std::unexpected(DeliveryError::io(from.string() + ": cannot open for reading"));
  auto out = NewFile::create(to);
  if (!out) return std::unexpected(std::move(out).error());
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    if (auto written = out->append(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
        !written) {
      return written;
    }
  }
  if (in.bad()) return std::unexpected(DeliveryError::io(from.string() + ": read failed"));
  if (auto done = out->finish(); !done) return done;
  std::error_code ec;
  const fs::perms mode = fs::status(from, ec).permissions();
  if (!ec) fs::permissions(to, mode & fs::perms::mask, ec);
  if (ec) return std::unexpected(DeliveryError::io(to.string() + ": " + ec.message()));
  return {};
}

Result<void> make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(DeliveryError::io(path.string() + ": " + ec.message()));
  return {};
}

}  // namespace taviscor::delivery::files
