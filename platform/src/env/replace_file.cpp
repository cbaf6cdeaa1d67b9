#include "taviscor/platform/replace_file.hpp"

namespace taviscor::platform {

EnvResult<bool> replace_file_when_changed(Env& env, const std::filesystem::path& path,
                                          std::string_view contents, std::uint32_t mode) {
  if (auto info = env.stat(path); info && info->type == FileType::regular && info->mode == (mode & 07777) &&
                                  info->size == contents.size()) {
    if (auto held = env.read_file(path); held && *held == contents) return false;
  }
  if (auto written = env.write_file_atomic(path, contents, mode); !written)
    return std::unexpected(written.error());
  return true;
}

}  // namespace taviscor::platform
