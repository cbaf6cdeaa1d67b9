#include <optional>

#include "blocking.hpp"
#include "files.hpp"
#include "http/http_client.hpp"
#include "taviscor/common/sha256.hpp"
#include "taviscor/delivery/fetcher.hpp"
#include "taviscor/delivery/integrity.hpp"

namespace taviscor::delivery {

namespace {

namespace fs = std::filesystem;

std::string exceeded(std::uint64_t size, const std::string& url) {
  return "artifact download exceeded declared size of " + std::to_string(size) + " bytes: " + url;
}

// Streams one response into a file created exclusively once the response has
// succeeded (an error status leaves no file).
class FileSink {
 public:
  FileSink(platform::Env& env, fs::path path) : env_(env), path_(std::move(path)) {}

  Result<void> write(std::string_view chunk) {
    if (auto opened = open(); !opened) return opened;
    return file_->append(chunk);
  }
  Result<void> finish() {
    if (auto opened = open(); !opened) return opened;
    return file_->finish();
  }

 private:
  Result<void> open() {
    if (file_) return {};
    auto file = files::NewFile::create(env_, path_);
    if (!file) return std::unexpected(std::move(file).error());
    file_.emplace(std::move(*file));
    return {};
  }
  platform::Env& env_;
  fs::path path_;
  std::optional<files::NewFile> file_;
};

}  // namespace

HttpArtifactFetcher::HttpArtifactFetcher(HttpFetcherOptions options) : options_(std::move(options)) {}

asio::awaitable<Result<std::string>> HttpArtifactFetcher::fetch_to_path(const ComponentSource& source,
                                                                        const fs::path& staging_path,
                                                                        FetchCancel cancel) const {
  // A transfer blocks its thread: never one of the awaiting runtime's.
  if (!options_.blocking_executor) {
    co_return std::unexpected(
        DeliveryError::platform("HTTP artifact fetch without a blocking executor: " + source.url));
  }
  // A named work object: g++ 12 destroys a lambda temporary of a co_await
  // expression twice.
  auto work = [this, source, staging_path, cancel = std::move(cancel)] {
    return fetch_to_path_blocking(source, staging_path, cancel);
  };
  co_return co_await run_blocking(options_.blocking_executor, std::move(work));
}

Result<std::string> HttpArtifactFetcher::fetch_to_path_blocking(const ComponentSource& source,
                                                                const fs::path& staging_path,
                                                                const FetchCancel& cancel) const {
  platform::Env& env = platform::env_or_default(options_.env);
  const bool development = options_.effective_development_mode();
  const std::string& url = source.url;
  const std::uint64_t size = source.size;
  if (!development && !url.starts_with("https://")) {
    return std::unexpected(DeliveryError::invalid_plan("artifact URL must use HTTPS in strict mode: " + url));
  }
  if (is_cancelled(cancel)) return std::unexpected(fetch_cancelled_error());
  const bool https_only = !development;
  const auto request = [&](std::string request_url) {
    return http::Request{.url = std::move(request_url),
                         .https_only = https_only,
                         .cancelled = cancel.get(),
                         .cancelled_error = fetch_cancelled_error()};
  };

  if (source.layout == ComponentSourceLayout::directory) {
    if (auto made = files::make_dirs(env, staging_path); !made) return std::unexpected(made.error());
    std::string base = url;
    while (base.ends_with('/')) base.pop_back();
    std::uint64_t total = 0;
    for (const auto& entry : source.entries) {
      if (is_cancelled(cancel)) return std::unexpected(fetch_cancelled_error());
      auto normalized = validate_directory_entry(entry);
      if (!normalized) {
        return std::unexpected(DeliveryError::invalid_plan("invalid directory entry for HTTP source " + url +
                                                           ": " + std::string(normalized.error().display())));
      }
      const fs::path destination = staging_path / *normalized;
      if (auto made = files::make_dirs(env, destination.parent_path()); !made)
        return std::unexpected(made.error());
      FileSink sink(env, destination);
      std::uint64_t written = 0;
      // One entry can never hold more than the whole directory declares; a
      // longer body stops at once instead of filling the disk.
      auto fetched = http::get(
          request(base + "/" + *normalized), options_.http, [&](std::string_view chunk) -> Result<void> {
            written += chunk.size();
            if (written > size) {
              return std::unexpected(DeliveryError::invalid_plan(
                  "directory download exceeded declared size of " + std::to_string(size) + " bytes: " + url));
            }
            return sink.write(chunk);
          });
      if (!fetched) return std::unexpected(std::move(fetched).error());
      if (auto done = sink.finish(); !done) return std::unexpected(done.error());
      total += written;
      if (total > size) {
        return std::unexpected(DeliveryError::invalid_plan("directory download exceeded declared size of " +
                                                           std::to_string(size) + " bytes: " + url));
      }
    }
    if (total != size) {
      return std::unexpected(DeliveryError::invalid_plan("directory size mismatch for " + url +
                                                         ": expected " + std::to_string(size) +
                                                         " bytes, got " + std::to_string(total)));
    }
    return compute_path_sha256(env, staging_path);
  }

  if (url.ends_with(".tar.gz") || url.ends_with(".tgz")) {
    std::string buffer;
    auto fetched = http::get(request(url), options_.http, [&](std::string_view chunk) -> Result<void> {
      if (buffer.size() + chunk.size() > size) {
        return std::unexpected(DeliveryError::invalid_plan(exceeded(size, url)));
      }
      buffer.append(chunk);
      return {};
    });
    if (!fetched) return std::unexpected(std::move(fetched).error());
    if (buffer.size() != size) {
      return std::unexpected(DeliveryError::invalid_plan("artifact size mismatch for " + url + ": expected " +
                                                         std::to_string(size) + " bytes, got " +
                                                         std::to_string(buffer.size())));
    }
    if (is_cancelled(cancel)) return std::unexpected(fetch_cancelled_error());
    return unpack_tar_gz(env, buffer, staging_path, options_.archive);
  }

  if (staging_path.has_parent_path()) {
    if (auto made = files::make_dirs(env, staging_path.parent_path()); !made)
      return std::unexpected(made.error());
  }
  FileSink sink(env, staging_path);
  common::Sha256 hash;
  std::uint64_t count = 0;
  auto fetched = http::get(request(url), options_.http, [&](std::string_view chunk) -> Result<void> {
    count += chunk.size();
    if (count > size) return std::unexpected(DeliveryError::invalid_plan(exceeded(size, url)));
    hash.update(chunk);
    return sink.write(chunk);
  });
  if (!fetched) return std::unexpected(std::move(fetched).error());
  if (auto done = sink.finish(); !done) return std::unexpected(done.error());
  if (count != size) {
    return std::unexpected(DeliveryError::invalid_plan("artifact size mismatch for " + url + ": expected " +
                                                       std::to_string(size) + " bytes, got " +
                                                       std::to_string(count)));
  }
  return hash.finish_hex();
}

}  // namespace taviscor::delivery
