/*
 * Replaces a file by writing a temporary beside it and renaming that over the old one, so a reader
 * finds either the old contents or the new. A file that already has the wanted type, mode and
 * bytes is left alone and reported as false. The caller's Flush value picks between the unflushed
 * local path and the environment's own atomic write.
 */
#include "taviscor/platform/replace_file.hpp"

#include <array>

#include "taviscor/common/encoding.hpp"

namespace taviscor::platform {

namespace {

// The temporary beside `path`, written whole and renamed over it, without
// flushes. A failure removes the temporary; the old file stays.
EnvResult<void> replace_unflushed(Env& env, const std::filesystem::path& path, std::string_view contents,
                                  std::uint32_t mode) {
  // Six bytes give twelve hex digits, so `a/conf` is written as `a/.conf.tmp-` and those digits.
  // The temporary shares the folder because a rename cannot cross file systems.
  std::array<unsigned char, 6> suffix{};
  if (auto filled = env.random_bytes(suffix); !filled) return std::unexpected(filled.error());
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temporary =
      folder / ("." + path.filename().string() + ".tmp-" + common::hex_encode(suffix));
  auto file = env.create_new_file(temporary, mode);
  if (!file) return std::unexpected(file.error());
  const auto abandon = [&](EnvError error) -> EnvResult<void> {
    (void)env.remove(temporary);
    return std::unexpected(std::move(error));
  };
  auto appended = (*file)->append(contents);
  // Closed before either result is looked at, so abandon never removes a file still open here.
  auto closed = (*file)->close();
  if (!appended) return abandon(appended.error());
  if (!closed) return abandon(closed.error());
  // The umask can only have narrowed `mode`; make it exact.
  if (auto moded = env.set_mode(temporary, mode); !moded) return abandon(moded.error());
  if (auto renamed = env.rename(temporary, path); !renamed) return abandon(renamed.error());
  return {};
}

}  // namespace

EnvResult<bool> replace_file_when_changed(Env& env, const std::filesystem::path& path,
                                          std::string_view contents, std::uint32_t mode, Flush flush) {
  // Size and mode come first, which spares reading a file that must differ. The mask drops file
  // type bits: 0100644 & 07777 is 0644. A failed stat or read counts as changed.
  if (auto info = env.stat(path); info && info->type == FileType::regular && info->mode == (mode & 07777) &&
                                  info->size == contents.size()) {
    if (auto held = env.read_file(path); held && *held == contents) return false;
  }
  if (flush == Flush::ordered) {
    if (auto written = replace_unflushed(env, path, contents, mode); !written)
      return std::unexpected(written.error());
    return true;
  }
  if (auto written = env.write_file_atomic(path, contents, mode); !written)
    return std::unexpected(written.error());
  return true;
}

}  // namespace taviscor::platform
