#include "taviscor/delivery/manifest_source.hpp"

#include "blocking.hpp"
#include "files.hpp"
#include "http/http_client.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"

namespace taviscor::delivery {

Result<ReleaseManifest> parse_manifest(std::string_view text, std::optional<std::string_view> format_hint,
                                       bool development_mode, const ManifestKeyTable& keys) {
  const std::size_t first = common::first_non_white_space(text);
  const bool json_by_character =
      first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
  if ((format_hint && *format_hint == "json") || json_by_character) {
    return read_signed_manifest(text, development_mode, keys);
  }
  if (!development_mode) {
    return std::unexpected(
        DeliveryError::invalid_manifest("unsigned manifests are accepted only in development mode"));
  }
  auto manifest = read_manifest_toml(text);
  if (!manifest) return manifest;
  if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(std::move(valid).error());
  return manifest;
}

std::optional<std::string> format_hint_of(const std::filesystem::path& path) {
  // The last segment as a path's file name is taken: trailing separators and
  // "." segments do not count.
  std::string text = path.string();
  while (true) {
    if (text.size() > 1 && text.ends_with('/')) {
      text.pop_back();
    } else if (text == "." || text.ends_with("/.")) {
      text.pop_back();
    } else {
      break;
    }
  }
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!common::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

HttpManifestBackend::HttpManifestBackend(std::string url, ManifestSourceOptions options)
    : url_(std::move(url)), options_(std::move(options)) {}

Result<ReleaseManifest> HttpManifestBackend::fetch_manifest_blocking() const {
  const bool development = options_.effective_development_mode();
  if (!development && !url_.starts_with("https://")) {
    return std::unexpected(
        DeliveryError::invalid_manifest("manifest URL must use HTTPS in strict mode: " + url_));
  }
  auto body = http::get_text(
      {.url = url_, .https_only = !development, .max_body_bytes = options_.http.max_manifest_bytes},
      options_.http);
  if (!body) return std::unexpected(std::move(body).error());
  return parse_manifest(common::replace_invalid_utf8(*body), std::nullopt, development, options_.keys);
}

asio::awaitable<Result<ReleaseManifest>> HttpManifestBackend::fetch_manifest() const {
  // The transfer blocks its thread: never one of the awaiting runtime's.
  if (!options_.blocking_executor) {
    co_return std::unexpected(
        DeliveryError::platform("HTTP manifest fetch without a blocking executor: " + url_));
  }
  co_return co_await run_blocking(options_.blocking_executor, [this] { return fetch_manifest_blocking(); });
}

FilesystemManifestBackend::FilesystemManifestBackend(std::filesystem::path path,
                                                     ManifestSourceOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

Result<ReleaseManifest> FilesystemManifestBackend::fetch_manifest_blocking() const {
  auto text =
      files::read_file(platform::env_or_default(options_.env), path_, options_.http.max_manifest_bytes);
  if (!text) return std::unexpected(std::move(text).error());
  if (!common::is_valid_utf8(*text)) {
    return std::unexpected(DeliveryError::io(path_.string() + ": stream did not contain valid UTF-8"));
  }
  const auto hint = format_hint_of(path_);
  return parse_manifest(*text, hint ? std::optional<std::string_view>(*hint) : std::nullopt,
                        options_.effective_development_mode(), options_.keys);
}

asio::awaitable<Result<ReleaseManifest>> FilesystemManifestBackend::fetch_manifest() const {
  co_return co_await run_blocking(options_.blocking_executor, [this] { return fetch_manifest_blocking(); });
}

}  // namespace taviscor::delivery
