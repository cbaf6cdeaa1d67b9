#pragma once

// The desktop application's single owner of the detection engine: builds it
// from the pipeline configuration file, warms it up, swaps it in without
// stopping running analyses, drops it on demand, reports its state, and
// analyses texts (in token windows when they are long).
//
//   NativePipelineManager manager(runtime);
//   co_await manager.init(path, /*pi=*/true, /*pii=*/true);   // or an error text
//   co_await manager.prewarm();
//   auto outcome = co_await manager.analyze_content(text);
//   co_await manager.unload();
//
// Safe for concurrent use from any task. Every engine build, warm-up, token
// count and analysis pass runs on the runtime's blocking pool with no lock
// held; the engine lock is held only to clone, swap or take the handle.
// Matched text and request content are never logged.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/core/core.hpp"
#include "taviscor/desktop/pipeline_host/analysis.hpp"
#include "taviscor/desktop/pipeline_host/pipeline_config.hpp"
#include "taviscor/runtime/runtime.hpp"
#include "taviscor/runtime/sync.hpp"

namespace taviscor::desktop::pipeline_host {

enum class LogLevel { info, error };
// One line of the application log; `dev_only` lines are for development builds.
using LogSink = std::function<void(LogLevel level, bool dev_only, std::string_view message)>;
// The application log (observability's file logger).
[[nodiscard]] LogSink application_log();

// The state the status command reports.
struct NativePipelineStatus {
  bool loaded = false;
  std::vector<std::string> model_names;  // ascending by bytes
  std::uint64_t active_analysis_count = 0;
  std::uint64_t generation = 0;
  std::uint64_t core_strong_count = 0;  // holders of the engine handle, the manager's own included
  std::uint64_t last_memory_release_bytes = 0;
  // {"loaded","model_names","active_analysis_count","generation","core_strong_count","last_memory_release_bytes"}
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// An engine ready to go into service, with the window values of its
// configuration.
struct LoadedEngine {
  std::shared_ptr<const core::Core> core;
  WindowSettings windows;
  // Every file model is a long-context one: texts go to the models in one pass.
  bool long_context_only = false;
};

// Builds the engine `init` swaps in from the configuration file at
// `config_path` and the two detection switches, or gives the error text
// `init` returns. Runs on the blocking pool.
using EngineLoader = std::function<std::expected<LoadedEngine, std::string>(
    const std::filesystem::path& config_path, bool pi_detection_active, bool pii_detection_active)>;

struct NativePipelineManagerOptions {
  LogSink log = application_log();
  // Where engines come from; empty: read from the pipeline configuration file
  // (built-in rule models, then the file's models). Tests hand in engines of
  // their own here.
  EngineLoader load_engine;
  // Returns freed allocator memory to the system after an unload; the bytes it reports.
  std::function<std::uint64_t()> release_memory;  // empty: the platform's
  // The pool every engine this manager loads runs on; null: the engine's fallback pool.
  std::shared_ptr<core::DetectionPool> detection_pool;
};

class NativePipelineManager {
 public:
  // `runtime` runs every engine call on its blocking pool; it must outlive the manager.
  explicit NativePipelineManager(runtime::Runtime& runtime, NativePipelineManagerOptions options = {});
  NativePipelineManager(const NativePipelineManager&) = delete;
  NativePipelineManager& operator=(const NativePipelineManager&) = delete;

  // Reads the file at `config_path`, builds an engine with the built-in rule
  // models and file models the two switches admit (or takes the engine of
  // options.load_engine), and swaps it in. On
  // failure the engine in service and the window values stay. Loads and
  // unloads are not serialised: an unload while this load builds does not
  // stop it, and of two loads the later swap wins.
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> init(std::filesystem::path config_path,
                                                                       bool pi_detection_active,
                                                                       bool pii_detection_active);
  // One throw-away analysis of "Taviscor Prewarm" (token limit 128).
  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> prewarm();
  // Drops the engine in service, if any, and returns free memory to the system.
  asio::awaitable<void> unload();
  // The same for callers that are not tasks (the emergency clean-up on the
  // main thread). Blocks only while another load or unload swaps.
  void unload_now();

  [[nodiscard]] asio::awaitable<NativePipelineStatus> status();

  // One outcome for `text`, or an error text ("Core not initialized", "No
  // models loaded", "Failed to get token offsets: ...", "Audit failed for ...").
  [[nodiscard]] asio::awaitable<std::expected<AnalysisOutcome, std::string>> analyze_content(
      std::string text);

  // `text` with the entities' spans replaced by "<<PII:LABEL:N>>". Pure.
  [[nodiscard]] static std::string encode(std::string_view text, std::span<const core::Entity> entities);

  // Whether name + " " + model path, lower-cased, holds "mamba" or "rwkv".
  [[nodiscard]] static bool is_long_context_model(std::string_view name, std::string_view model_path);

  // The model whose tokenizer counts tokens: the first name in byte order
  // whose pipeline has tokens or whose tokenizer fails (the analysis then
  // fails with its error); none when no loaded model has a tokenizer. "No
  // models loaded" for an engine without models. Blocks.
  [[nodiscard]] static std::expected<std::optional<std::string>, std::string> token_count_model_name(
      const core::Core& engine);

  // The counting model's tokens of text that one analysis pass takes: its
  // token limit less the special tokens the tokenizer adds. Windows are cut
  // no larger, so that every token of a text reaches the models. Blocks.
  [[nodiscard]] static std::size_t pass_window_tokens(const core::Core& engine,
                                                      const std::string& counting_model);

 private:
  struct Engine {
    std::shared_ptr<const core::Core> core;
    std::optional<std::string> counting_model;
    std::size_t pass_tokens = 256;  // pass_window_tokens of the counting model
  };
  struct Borrowed {
    Engine engine;
    WindowSettings windows;
    bool long_context_only = false;
  };

  [[nodiscard]] asio::awaitable<std::optional<Borrowed>> borrow();
  [[nodiscard]] asio::awaitable<std::expected<AnalysisOutcome, std::string>> analyze_once(
      std::shared_ptr<const core::Core> core, std::string_view text);
  [[nodiscard]] asio::awaitable<std::expected<AnalysisOutcome, std::string>> analyze_chunked(
      std::shared_ptr<const core::Core> core, std::string_view text, std::span<const core::ByteRange> offsets,
      const WindowSettings& windows);
  // The engine of the configuration file, from the cache of this manager.
  [[nodiscard]] std::expected<LoadedEngine, std::string> load_from_file(
      const std::filesystem::path& config_path, bool pi_detection_active, bool pii_detection_active);
  void drop_engine_locked() TAVISCOR_REQUIRES(engine_lock_);
  void log(LogLevel level, bool dev_only, std::string_view message) const;

  runtime::Runtime& runtime_;
  NativePipelineManagerOptions options_;
  // Tokenizers, sessions and rule pipelines every load of this manager shares.
  core::EngineCache engine_cache_;
  runtime::AsyncRwLock engine_lock_;
  Engine engine_ TAVISCOR_GUARDED_BY(engine_lock_);
  std::atomic<std::size_t> trigger_tokens_{32};
  std::atomic<std::size_t> window_tokens_{512};
  std::atomic<std::size_t> overlap_tokens_{128};
  std::atomic<bool> long_context_only_{false};
  std::atomic<std::uint64_t> active_analysis_count_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> last_memory_release_bytes_{0};
};

}  // namespace taviscor::desktop::pipeline_host
