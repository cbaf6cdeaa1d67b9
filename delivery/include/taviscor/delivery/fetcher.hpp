#pragma once

// Artifact sources: bring one component's source to the staging path the
// engine chose and return the component digest of what was written.
//
// Over HTTP a source is a single file (streamed, hashed and size-checked), a
// ".tar.gz"/".tgz" archive unpacked into a directory, or a directory whose
// listed entries are fetched one by one below a base URL. Locally it is a
// "file://" URL or a path beginning with "/" or ".".
//
// What lands under the staging path comes from outside: archive entries that
// are devices or absolute or ".." paths are refused; symbolic links are made
// only when they resolve inside the staging path (also through each other)
// and no entry may lie below one; hard links must
// name a file the archive already placed, the number of entries and the
// unpacked bytes are capped, and every file is created exclusively (a link
// or file already standing there is never followed or reused).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "taviscor/delivery/error.hpp"
#include "taviscor/delivery/http_options.hpp"
#include "taviscor/delivery/manifest.hpp"
#include "taviscor/delivery/run_mode.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::delivery {

// Set once the engine no longer wants a fetch's result (another fetch of its
// batch failed). A fetcher reads it between pieces of work and during a
// transfer, and then stops with `fetch_cancelled_error()`. Shared, so a
// transfer that outlives its batch still reads it; null: never cancelled.
using FetchCancel = std::shared_ptr<const std::atomic<bool>>;

[[nodiscard]] inline bool is_cancelled(const FetchCancel& cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}
[[nodiscard]] inline DeliveryError fetch_cancelled_error() {
  return DeliveryError::platform("component fetch cancelled");
}

// The engine's component source. Implementations are read-only and safe to
// call from many tasks at once; each call writes only under its staging path
// and leaves what it wrote there when it fails (the engine clears it).
class ArtifactFetcher {
 public:
  virtual ~ArtifactFetcher() = default;
  // Lower-case hex digest of what was written (file or tree digest).
  [[nodiscard]] virtual asio::awaitable<Result<std::string>> fetch_to_path(
      const ComponentSource& source, const std::filesystem::path& staging_path, FetchCancel cancel) const = 0;
};

struct ArchiveLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_unpacked_bytes = 4ull << 30;  // 4 GiB
};

struct HttpFetcherOptions {
  bool development_mode = false;                  // the fetcher's own flag
  RunMode caller_run_mode = RunMode::production;  // honoured only in development run mode
  HttpOptions http;
  ArchiveLimits archive;
  // Where the transfers run; the asynchronous fetch needs one (a transfer
  // blocks its thread, and never an asynchronous runtime's worker): without
  // it `fetch_to_path` fails at once with a Platform error.
  std::optional<asio::any_io_executor> blocking_executor;
  platform::Env* env = nullptr;  // where the files are written; nullptr: the real system

  [[nodiscard]] bool effective_development_mode() const {
    return development_mode && caller_run_mode == RunMode::development;
  }
};

class HttpArtifactFetcher final : public ArtifactFetcher {
 public:
  explicit HttpArtifactFetcher(HttpFetcherOptions options);
  [[nodiscard]] asio::awaitable<Result<std::string>> fetch_to_path(const ComponentSource& source,
                                                                   const std::filesystem::path& staging_path,
                                                                   FetchCancel cancel) const override;
  [[nodiscard]] Result<std::string> fetch_to_path_blocking(const ComponentSource& source,
                                                           const std::filesystem::path& staging_path,
                                                           const FetchCancel& cancel = nullptr) const;

 private:
  HttpFetcherOptions options_;
};

struct FilesystemFetcherOptions {
  std::optional<asio::any_io_executor> blocking_executor;  // none: inline
  platform::Env* env = nullptr;  // where the files are read and written; nullptr: the real system
};

class FilesystemArtifactFetcher final : public ArtifactFetcher {
 public:
  explicit FilesystemArtifactFetcher(FilesystemFetcherOptions options = {});
  [[nodiscard]] asio::awaitable<Result<std::string>> fetch_to_path(const ComponentSource& source,
                                                                   const std::filesystem::path& staging_path,
                                                                   FetchCancel cancel) const override;
  [[nodiscard]] Result<std::string> fetch_to_path_blocking(const ComponentSource& source,
                                                           const std::filesystem::path& staging_path,
                                                           const FetchCancel& cancel = nullptr) const;

 private:
  FilesystemFetcherOptions options_;
};

// Unpacks a gzip-compressed tar archive into `staging_path` under the rules
// above and returns its tree digest.
[[nodiscard]] Result<std::string> unpack_tar_gz(platform::Env& env, std::string_view archive,
                                                const std::filesystem::path& staging_path,
                                                const ArchiveLimits& limits);

}  // namespace taviscor::delivery
