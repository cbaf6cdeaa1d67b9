#pragma once

// What the manager's callers do with it: the proxy start's pipeline step and
// the settings reconcile after a detection setting changed.
//
//   auto done = co_await run_pipeline_start_step(manager, config_state, sources, log);
//   if (!done) return fail(done.error());      // the proxy start fails with the text

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "taviscor/desktop/config/app_config.hpp"
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"
#include "taviscor/desktop/pipeline_host/pipeline_config.hpp"
#include "taviscor/platform/webview/paths.hpp"

namespace taviscor::desktop::pipeline_host {

// PIPELINE_CONFIG_PATH (read through the locked process environment) and the
// resource folder of `paths`.
[[nodiscard]] ConfigPathSources application_config_sources(const platform::webview::PathResolver& paths);

// In monitor mode logs "[Startup] Monitor mode active — skipping pipeline
// model load." and keeps whatever is loaded; otherwise finds the file, loads
// with the two switches and warms up. Fails with the resolve text, "Pipeline
// init failed: {}" or "Pipeline prewarm failed: {}" (the last two also logged
// at ERROR). Loads even when both switches are off.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_pipeline_start_step(
    NativePipelineManager& manager, const desktop::config::ConfigState& config,
    const ConfigPathSources& sources, const LogSink& log);

// Whether saving `key` reconciles the engine: detection_mode,
// pi_detection_active and pii_detection_active.
[[nodiscard]] bool setting_reconciles_pipeline(std::string_view key);

// With the values after the change: the engine is wanted while the proxy runs,
// the mode is exactly "protect" and one switch is on; then it is loaded and
// warmed up (errors as the start step's, nothing logged), else unloaded.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> reconcile_native_pipeline(
    NativePipelineManager& manager, bool proxy_running, const desktop::config::AppConfig& config,
    const ConfigPathSources& sources);

}  // namespace taviscor::desktop::pipeline_host
