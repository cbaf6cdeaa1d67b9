#include <optional>
#include <vector>

#include "blocking.hpp"
#include "files.hpp"
#include "taviscor/delivery/fetcher.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/platform/file_lock.hpp"

namespace taviscor::delivery {

namespace {

namespace fs = std::filesystem;

// Copies a tree, following links. `ancestors` holds the resolved directories
// being copied above this one, so a link back to one of them is refused
// instead of recursing without end.
Result<void> copy_dir_recursive(platform::Env& env, const fs::path& from, const fs::path& to,
                                std::vector<fs::path>& ancestors) {
  const auto canonical = env.canonical(from);
  if (!canonical) return std::unexpected(files::env_error(canonical.error()));
  const fs::path& resolved = *canonical;
  for (const auto& ancestor : ancestors) {
    if (ancestor == resolved) {
      return std::unexpected(
          DeliveryError::invalid_plan("artifact source links back into itself: " + from.string()));
    }
  }
  if (auto made = files::make_dirs(env, to); !made) return made;
  auto names = env.list_dir(from);
  if (!names) return std::unexpected(files::env_error(names.error()));
  ancestors.push_back(resolved);
  for (const std::string& name : *names) {
    const fs::path origin = from / name;
    const fs::path copy = to / name;
    // A dangling link, a pipe, a socket or a device is skipped.
    const auto info = env.stat_target(origin);
    if (info && info->type == platform::FileType::directory) {
      if (auto nested = copy_dir_recursive(env, origin, copy, ancestors); !nested) return nested;
    } else if (info && info->type == platform::FileType::regular) {
      if (auto copied = files::copy_file(env, origin, copy); !copied) return copied;
    }
  }
  ancestors.pop_back();
  return {};
}

}  // namespace

FilesystemArtifactFetcher::FilesystemArtifactFetcher(FilesystemFetcherOptions options)
    : options_(std::move(options)) {}

asio::awaitable<Result<std::string>> FilesystemArtifactFetcher::fetch_to_path(const ComponentSource& source,
                                                                              const fs::path& staging_path,
                                                                              FetchCancel cancel) const {
  // A named work object: g++ 12 destroys a lambda temporary of a co_await
  // expression twice.
  auto work = [this, source, staging_path, cancel = std::move(cancel)] {
    return fetch_to_path_blocking(source, staging_path, cancel);
  };
  co_return co_await run_blocking(options_.blocking_executor, std::move(work));
}

Result<std::string> FilesystemArtifactFetcher::fetch_to_path_blocking(const ComponentSource& source,
                                                                      const fs::path& staging_path,
                                                                      const FetchCancel& cancel) const {
  if (is_cancelled(cancel)) return std::unexpected(fetch_cancelled_error());
  platform::Env& env = platform::env_or_default(options_.env);
  const auto type_of = [&env](const fs::path& path) {
    const auto info = env.stat_target(path);
    return info ? std::optional<platform::FileType>(info->type) : std::nullopt;
  };
  const std::string& url = source.url;
  fs::path origin;
  if (url.starts_with("file://")) {
    origin = url.substr(7);
  } else if (url.starts_with("/") || url.starts_with(".")) {
    origin = url;
  } else {
    return std::unexpected(DeliveryError::invalid_plan("unsupported filesystem source url: " + url));
  }
  if (source.layout == ComponentSourceLayout::directory) {
    if (type_of(origin) != platform::FileType::directory) {
      return std::unexpected(
          DeliveryError::invalid_plan("directory layout source is not a directory: " + origin.string()));
    }
    if (auto made = files::make_dirs(env, staging_path); !made) return std::unexpected(made.error());
    for (const auto& entry : source.entries) {
      if (is_cancelled(cancel)) return std::unexpected(fetch_cancelled_error());
      auto normalized = validate_directory_entry(entry);
      if (!normalized) {
        return std::unexpected(DeliveryError::invalid_plan("invalid directory entry for filesystem source " +
                                                           origin.string() + ": " +
                                                           std::string(normalized.error().display())));
      }
      const fs::path from = origin / *normalized;
      const fs::path to = staging_path / *normalized;
      if (type_of(from) != platform::FileType::regular) {
        return std::unexpected(DeliveryError::path_not_found(from.string()));
      }
      if (auto made = files::make_dirs(env, to.parent_path()); !made) return std::unexpected(made.error());
      if (auto copied = files::copy_file(env, from, to); !copied) return std::unexpected(copied.error());
    }
    return compute_path_sha256(env, staging_path);
  }

  if (staging_path.has_parent_path()) {
    if (auto made = files::make_dirs(env, staging_path.parent_path()); !made)
      return std::unexpected(made.error());
  }
  if (!platform::clone_path(origin, staging_path)) {
    const auto type = type_of(origin);
    if (!type) return std::unexpected(DeliveryError::path_not_found(origin.string()));
    if (type == platform::FileType::regular) {
      if (auto copied = files::copy_file(env, origin, staging_path); !copied)
        return std::unexpected(copied.error());
    } else if (type == platform::FileType::directory) {
      std::vector<fs::path> ancestors;
      if (auto copied = copy_dir_recursive(env, origin, staging_path, ancestors); !copied) {
        return std::unexpected(copied.error());
      }
    } else {
      return std::unexpected(
          DeliveryError::invalid_plan("unsupported artifact source type: " + origin.string()));
    }
  }
  return compute_path_sha256(env, origin);
}

}  // namespace taviscor::delivery
