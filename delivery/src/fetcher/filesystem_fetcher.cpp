#include <system_error>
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
Result<void> copy_dir_recursive(const fs::path& from, const fs::path& to, std::vector<fs::path>& ancestors) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(from, ec);
  if (ec) return std::unexpected(DeliveryError::io(from.string() + ": " + ec.message()));
  for (const auto& ancestor : ancestors) {
    if (ancestor == resolved) {
      return std::unexpected(
          DeliveryError::invalid_plan("artifact source links back into itself: " + from.string()));
    }
  }
  if (auto made = files::make_dirs(to); !made) return made;
  std::vector<fs::path> items;
  for (fs::directory_iterator it(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    items.push_back(it->path());
  }
  if (ec) return std::unexpected(DeliveryError::io(from.string() + ": " + ec.message()));
  ancestors.push_back(resolved);
  for (const auto& origin : items) {
    const fs::path copy = to / origin.filename();
    const fs::file_status status = fs::status(origin, ec);
    if (!ec && status.type() == fs::file_type::directory) {
      if (auto nested = copy_dir_recursive(origin, copy, ancestors); !nested) return nested;
    } else if (!ec && status.type() == fs::file_type::regular) {
      if (auto copied = files::copy_file(origin, copy); !copied) return copied;
    }
    ec.clear();  // a dangling link, a pipe, a socket or a device is skipped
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
  const std::string& url = source.url;
  fs::path origin;
  if (url.starts_with("file://")) {
    origin = url.substr(7);
  } else if (url.starts_with("/") || url.starts_with(".")) {
    origin = url;
  } else {
    return std::unexpected(DeliveryError::invalid_plan("unsupported filesystem source url: " + url));
  }
  std::error_code ec;

  if (source.layout == ComponentSourceLayout::directory) {
    if (fs::status(origin, ec).type() != fs::file_type::directory) {
      return std::unexpected(
          DeliveryError::invalid_plan("directory layout source is not a directory: " + origin.string()));
    }
    if (auto made = files::make_dirs(staging_path); !made) return std::unexpected(made.error());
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
      if (fs::status(from, ec).type() != fs::file_type::regular) {
        return std::unexpected(DeliveryError::path_not_found(from.string()));
      }
      if (auto made = files::make_dirs(to.parent_path()); !made) return std::unexpected(made.error());
      if (auto copied = files::copy_file(from, to); !copied) return std::unexpected(copied.error());
    }
    return compute_path_sha256(staging_path);
  }

  if (staging_path.has_parent_path()) {
    if (auto made = files::make_dirs(staging_path.parent_path()); !made) return std::unexpected(made.error());
  }
  if (!platform::clone_path(origin, staging_path)) {
    const fs::file_status status = fs::status(origin, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      return std::unexpected(DeliveryError::path_not_found(origin.string()));
    }
    if (status.type() == fs::file_type::regular) {
      if (auto copied = files::copy_file(origin, staging_path); !copied)
        return std::unexpected(copied.error());
    } else if (status.type() == fs::file_type::directory) {
      std::vector<fs::path> ancestors;
      if (auto copied = copy_dir_recursive(origin, staging_path, ancestors); !copied) {
        return std::unexpected(copied.error());
      }
    } else {
      return std::unexpected(
          DeliveryError::invalid_plan("unsupported artifact source type: " + origin.string()));
    }
  }
  return compute_path_sha256(origin);
}

}  // namespace taviscor::delivery
