#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "files.hpp"
#include "taviscor/delivery/fetcher.hpp"
#include "taviscor/delivery/integrity.hpp"

namespace taviscor::delivery {

namespace {

namespace fs = std::filesystem;

DeliveryError refused(std::string text) { return DeliveryError::invalid_plan(std::move(text)); }

// The entry path as normal components ("./a//b" gives "a/b"); refuses an
// absolute path and any ".." component.
Result<std::string> entry_relative_path(const std::string& path) {
  if (path.starts_with("/")) return std::unexpected(refused("archive contains absolute path: " + path));
  std::string normalized;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string segment =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "..") {
      return std::unexpected(refused("archive entry escapes destination via path traversal: " + path));
    }
    if (!segment.empty() && segment != ".") {
      if (!normalized.empty()) normalized += '/';
      normalized += segment;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return normalized;
}

DeliveryError archive_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return DeliveryError::io(text != nullptr ? text : "archive could not be read");
}

}  // namespace

Result<std::string> unpack_tar_gz(platform::Env& env, std::string_view bytes, const fs::path& staging_path,
                                  const ArchiveLimits& limits) {
  if (auto made = files::make_dirs(env, staging_path); !made) return std::unexpected(made.error());
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_error(reader.get()));
  }
  std::set<std::string> written;  // regular files this archive placed
  std::set<std::string> links;    // symbolic links this archive placed
  // Nothing is written through a link: an entry may not lie below one.
  const auto below_link = [&links](const std::string& relative) {
    fs::path prefix;
    for (const auto& part : fs::path(relative).parent_path()) {
      prefix /= part;
      if (links.contains(prefix.generic_string())) return true;
    }
    return false;
  };
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(archive_error(reader.get()));
    if (++entries > limits.max_entries) {
      return std::unexpected(
          refused("archive holds more than " + std::to_string(limits.max_entries) + " entries"));
    }
    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    auto relative = entry_relative_path(path);
    if (!relative) return std::unexpected(relative.error());
    const fs::path destination = relative->empty() ? staging_path : staging_path / *relative;
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);

    if (!relative->empty() && (below_link(*relative) || links.contains(*relative))) {
      return std::unexpected(refused("archive entry lies below a symbolic link: " + path));
    }
    if (type == AE_IFDIR) {
      if (auto made = files::make_dirs(env, destination); !made) return std::unexpected(made.error());
      continue;
    }
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) {
      // An application bundle links inside itself (Versions/Current): such
      // links are made as links; one that could lead outside is refused.
      const char* raw_target = archive_entry_symlink(entry);
      const std::string target = raw_target != nullptr ? raw_target : "";
      const fs::path resolved = (destination.parent_path() / target).lexically_normal();
      const auto inside = resolved.lexically_relative(staging_path.lexically_normal());
      if (relative->empty() || target.empty() || fs::path(target).is_absolute() || inside.empty() ||
          *inside.begin() == "..") {
        return std::unexpected(refused("archive symbolic link points outside its destination: " + path));
      }
      if (auto made = files::make_dirs(env, destination.parent_path()); !made)
        return std::unexpected(made.error());
      if (env.exists(destination)) {
        return std::unexpected(refused("archive entry conflicts with an earlier entry: " + path));
      }
      if (auto made = env.make_symlink(target, destination); !made)
        return std::unexpected(files::env_error(made.error()));
      links.insert(*relative);
      continue;
    }
    if (hardlink == nullptr && type != AE_IFREG) {
      return std::unexpected(refused("archive entry is a device or special file: " + path));
    }
    if (relative->empty()) return std::unexpected(refused("archive entry has no name: " + path));
    if (auto made = files::make_dirs(env, destination.parent_path()); !made)
      return std::unexpected(made.error());

    // A later entry of the same name replaces a file this archive placed;
    // anything else standing there is a conflict, never overwritten.
    if (env.exists(destination)) {
      if (!written.contains(*relative)) {
        return std::unexpected(refused("archive entry conflicts with an earlier entry: " + path));
      }
      if (auto removed = env.remove(destination); !removed)
        return std::unexpected(files::env_error(removed.error()));
    }

    if (hardlink != nullptr) {
      auto target = entry_relative_path(hardlink);
      if (!target) return std::unexpected(target.error());
      if (!written.contains(*target)) {
        return std::unexpected(refused("archive hard link does not name a file of the archive: " + path));
      }
      const auto target_info = env.stat(staging_path / *target);
      if (!target_info) return std::unexpected(files::env_error(target_info.error()));
      const std::uint64_t size = target_info->size;
      if (unpacked + size > limits.max_unpacked_bytes) {
        return std::unexpected(
            refused("archive unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes"));
      }
      unpacked += size;
      if (auto copied = files::copy_file(env, staging_path / *target, destination); !copied) {
        return std::unexpected(copied.error());
      }
      written.insert(*relative);
      continue;
    }

    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_unpacked_bytes - unpacked) {
      return std::unexpected(
          refused("archive unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes"));
    }
    auto file = files::NewFile::create(env, destination);
    if (!file) return std::unexpected(std::move(file).error());
    written.insert(*relative);
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    while (true) {
      const int read = archive_read_data_block(reader.get(), &block, &length, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return std::unexpected(archive_error(reader.get()));
      unpacked += length;
      if (unpacked > limits.max_unpacked_bytes) {
        return std::unexpected(
            refused("archive unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes"));
      }
      if (auto appended = file->append(std::string_view(static_cast<const char*>(block), length));
          !appended) {
        return std::unexpected(appended.error());
      }
    }
    if (auto done = file->finish(); !done) return std::unexpected(done.error());
    // Permission bits without set-user-id, set-group-id and sticky; the
    // archive's modification time.
    if (auto moded = env.set_mode(destination, static_cast<std::uint32_t>(archive_entry_perm(entry) & 0777));
        !moded) {
      return std::unexpected(files::env_error(moded.error()));
    }
    if (archive_entry_mtime_is_set(entry)) {
      const platform::TimePoint modified{std::chrono::seconds(archive_entry_mtime(entry))};
      if (auto set = env.set_modified(destination, modified); !set)
        return std::unexpected(files::env_error(set.error()));
    }
  }
  // Each link checked again as the file system resolves it, through the
  // other links: a chain of links that are each inside may still lead out.
  const auto base = env.weakly_canonical(staging_path);
  if (!base) return std::unexpected(files::env_error(base.error()));
  for (const auto& link : links) {
    const auto resolved = env.weakly_canonical(staging_path / link);
    // Links that lead round in a circle are the archive's fault, as one
    // leading out is; any other failure is the file system's.
    if (!resolved && resolved.error().code != ELOOP)
      return std::unexpected(files::env_error(resolved.error()));
    const auto inside = resolved ? resolved->lexically_relative(*base) : fs::path();
    if (inside.empty() || *inside.begin() == "..") {
      return std::unexpected(refused("archive symbolic link points outside its destination: " + link));
    }
  }
  return compute_path_sha256(env, staging_path);
}

}  // namespace taviscor::delivery
