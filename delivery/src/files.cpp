#include "files.hpp"

#include <array>

namespace taviscor::delivery::files {

namespace fs = std::filesystem;

DeliveryError env_error(const platform::EnvError& error) { return DeliveryError::io(error.message()); }

Result<std::string> read_file(platform::Env& env, const fs::path& path, std::uint64_t max_bytes) {
  auto file = env.open_readable(path);
  if (!file) return std::unexpected(env_error(file.error()));
  std::string out;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    auto got = (*file)->read_some(buffer);
    if (!got) return std::unexpected(env_error(got.error()));
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
    if (out.size() > max_bytes) {
      return std::unexpected(
          DeliveryError::io(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
}

Result<NewFile> NewFile::create(platform::Env& env, const fs::path& path) {
  auto file = env.create_new_file(path);
  if (!file) return std::unexpected(env_error(file.error()));
  return NewFile(std::move(*file), path);
}

Result<void> NewFile::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (auto appended = file_->append(bytes); !appended) return std::unexpected(env_error(appended.error()));
  return {};
}

Result<void> NewFile::finish() {
  if (auto closed = file_->close(); !closed) return std::unexpected(env_error(closed.error()));
  return {};
}

Result<void> copy_file(platform::Env& env, const fs::path& from, const fs::path& to) {
  auto in = env.open_readable(from);
  if (!in) return std::unexpected(env_error(in.error()));
  auto out = NewFile::create(env, to);
  if (!out) return std::unexpected(std::move(out).error());
  std::array<char, 1 << 16> buffer;
  for (;;) {
    auto got = (*in)->read_some(buffer);
    if (!got) return std::unexpected(env_error(got.error()));
    if (*got == 0) break;
    if (auto written = out->append(std::string_view(buffer.data(), *got)); !written) return written;
  }
  if (auto done = out->finish(); !done) return done;
  auto info = env.stat_target(from);
  if (!info) return std::unexpected(env_error(info.error()));
  if (auto moded = env.set_mode(to, info->mode & 0777); !moded)
    return std::unexpected(env_error(moded.error()));
  return {};
}

Result<void> make_dirs(platform::Env& env, const fs::path& path) {
  if (auto made = env.make_dirs(path); !made) return std::unexpected(env_error(made.error()));
  return {};
}

}  // namespace taviscor::delivery::files
