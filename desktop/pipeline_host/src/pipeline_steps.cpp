/*
 * Decides whether the detection models should be loaded and brings the manager into that state,
 * handing failures back as text. Startup and reconciling each judge the settings for themselves
 * and then share one coroutine, which resolves the configuration path, initialises the manager and
 * warms it up, stopping at the first failure. When models are not wanted, startup leaves the
 * manager alone, while reconciling unloads it.
 */
#include "taviscor/desktop/pipeline_host/pipeline_steps.hpp"

#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

#ifndef TAVISCOR_REPO_ROOT
#define TAVISCOR_REPO_ROOT "."
#endif

namespace taviscor::desktop::pipeline_host {
namespace {

// Load and warm up, with the callers' error texts.
asio::awaitable<std::expected<void, std::string>> load_and_warm(NativePipelineManager& manager,
                                                                const ConfigPathSources& sources, bool pi,
                                                                bool pii, const LogSink* log) {
  auto path = resolve_config_path(sources);
  // A path failure goes back as it is, with no prefix and no log line, unlike the two failures
  // below.
  if (!path) co_return std::unexpected(std::move(path).error());
  auto loaded = co_await manager.init(*path, pi, pii);
  if (!loaded) {
    std::string text = "Pipeline init failed: " + loaded.error();
    if (log != nullptr && *log) (*log)(LogLevel::error, false, text);
    co_return std::unexpected(std::move(text));
  }
  auto warmed = co_await manager.prewarm();
  if (!warmed) {
    std::string text = "Pipeline prewarm failed: " + warmed.error();
    if (log != nullptr && *log) (*log)(LogLevel::error, false, text);
    co_return std::unexpected(std::move(text));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

ConfigPathSources application_config_sources(const platform::webview::PathResolver& paths) {
  ConfigPathSources sources;
  sources.env_value = platform::get_env("PIPELINE_CONFIG_PATH");
  // The resolver is captured by value because the callback lives on in the returned sources, when
  // the reference parameter may be gone.
  sources.resolve_resource = [paths](std::string_view relative) -> std::optional<std::filesystem::path> {
    auto folder = paths.resource_dir();
    if (!folder) return std::nullopt;
    return *folder / relative;
  };
  // A development build runs from its repository, whose configuration
  // serves until the delivery bridge publishes the delivered one.
  if (!observability::process_logger_config().production) {
    sources.development_copy = std::filesystem::path(TAVISCOR_REPO_ROOT) / kConfigResource;
  }
  return sources;
}

asio::awaitable<std::expected<void, std::string>> run_pipeline_start_step(
    NativePipelineManager& manager, const desktop::config::ConfigState& config,
    const ConfigPathSources& sources, const LogSink& log) {
  const desktop::config::AppConfig settings = config.get();
  // Only "monitor" skips the load; any other mode goes on to it, even with both detection flags
  // off.
  if (settings.detection_mode == "monitor") {
    if (log) log(LogLevel::info, false, "[Startup] Monitor mode active — skipping pipeline model load.");
    co_return std::expected<void, std::string>{};
  }
  // The awaited coroutine holds references and a pointer to the sink, so manager, sources and log
  // must stay alive until it finishes.
  co_return co_await load_and_warm(manager, sources, settings.pi_detection_active,
                                   settings.pii_detection_active, &log);
}

bool setting_reconciles_pipeline(std::string_view key) {
  return key == "detection_mode" || key == "pi_detection_active" || key == "pii_detection_active";
}

asio::awaitable<std::expected<void, std::string>> reconcile_native_pipeline(
    NativePipelineManager& manager, bool proxy_running, const desktop::config::AppConfig& config,
    const ConfigPathSources& sources) {
  // In protect mode with the proxy running, pii alone active loads with (false, true); with both
  // flags off the models are unloaded.
  const bool wanted = proxy_running && config.detection_mode == "protect" &&
                      (config.pi_detection_active || config.pii_detection_active);
  if (!wanted) {
    co_await manager.unload();
    co_return std::expected<void, std::string>{};
  }
  co_return co_await load_and_warm(manager, sources, config.pi_detection_active, config.pii_detection_active,
                                   nullptr);
}

}  // namespace taviscor::desktop::pipeline_host
