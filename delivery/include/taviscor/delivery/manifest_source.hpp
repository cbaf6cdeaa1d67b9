#pragma once

// Where the engine gets its release manifest: over HTTP from one URL, or from
// one local file. Both hand the text to `parse_manifest`, which decides
// between the signed JSON envelope and the unsigned TOML form.
//
// Strict mode accepts only a signed envelope verified with a "prod-" key, and
// the HTTP source only an "https://" URL. Development mode also accepts
// unsigned TOML, "dev-local-" envelopes without a signature check, any other
// key of the table, and any URL scheme. A source is in development mode only
// when its own flag is set AND its caller runs in development mode; a caller
// in production mode gets strict mode whatever the flag says.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "taviscor/delivery/error.hpp"
#include "taviscor/delivery/http_options.hpp"
#include "taviscor/delivery/manifest.hpp"
#include "taviscor/delivery/run_mode.hpp"
#include "taviscor/delivery/signing.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::delivery {

// The manifest source of the engine. Implementations are immutable and safe
// to call from several tasks at once; each call does the whole work again.
class ManifestBackend {
 public:
  virtual ~ManifestBackend() = default;
  // A manifest that has been read, verified and validated.
  [[nodiscard]] virtual asio::awaitable<Result<ReleaseManifest>> fetch_manifest() const = 0;
};

struct ManifestSourceOptions {
  bool development_mode = false;                  // the source's own flag
  RunMode caller_run_mode = RunMode::production;  // the calling application's run mode
  ManifestKeyTable keys = built_in_manifest_keys();
  HttpOptions http;
  // Where blocking work (the HTTP transfer, the file read) runs. The file
  // source without one reads inline on the awaiting thread; the HTTP source
  // needs one (a transfer must never block an asynchronous runtime's worker)
  // and without it fails at once with a Platform error.
  std::optional<asio::any_io_executor> blocking_executor;
  platform::Env* env = nullptr;  // where the file source reads; nullptr: the real system

  [[nodiscard]] bool effective_development_mode() const {
    return development_mode && caller_run_mode == RunMode::development;
  }
};

// Reads `text` as a manifest. The hint "json" (exactly), or a first
// non-white-space character "{" or "[", selects the signed envelope;
// everything else is the unsigned form, refused in strict mode and read as
// TOML and validated in development mode.
[[nodiscard]] Result<ReleaseManifest> parse_manifest(std::string_view text,
                                                     std::optional<std::string_view> format_hint,
                                                     bool development_mode,
                                                     const ManifestKeyTable& keys = built_in_manifest_keys());

// The part of the last path segment after its last ".", as the file source
// takes its format hint; none for "..", the root, or a name whose only dot
// is its first character.
[[nodiscard]] std::optional<std::string> format_hint_of(const std::filesystem::path& path);

class HttpManifestBackend final : public ManifestBackend {
 public:
  HttpManifestBackend(std::string url, ManifestSourceOptions options);
  [[nodiscard]] asio::awaitable<Result<ReleaseManifest>> fetch_manifest() const override;
  // The same work, blocking the calling thread.
  [[nodiscard]] Result<ReleaseManifest> fetch_manifest_blocking() const;

 private:
  std::string url_;
  ManifestSourceOptions options_;
};

class FilesystemManifestBackend final : public ManifestBackend {
 public:
  FilesystemManifestBackend(std::filesystem::path path, ManifestSourceOptions options);
  [[nodiscard]] asio::awaitable<Result<ReleaseManifest>> fetch_manifest() const override;
  [[nodiscard]] Result<ReleaseManifest> fetch_manifest_blocking() const;

 private:
  std::filesystem::path path_;
  ManifestSourceOptions options_;
};

}  // namespace taviscor::delivery
