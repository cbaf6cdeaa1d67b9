/*
 * Keeps the detection engine in service and runs analyses on it. A load builds an engine with its
 * window settings on the blocking pool and then swaps both in under the write lock. An analysis
 * borrows a shared pointer and a copy of the settings under the read lock, so it finishes on the
 * engine it started with even if a swap or unload comes meanwhile. A text is tokenised first to
 * count it: a short one takes one pass, a long one goes through in overlapping windows whose
 * outcomes are merged.
 */
#include "taviscor/desktop/pipeline_host/native_pipeline_manager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "taviscor/core/translators/placeholder_encoder.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/memory.hpp"

namespace taviscor::desktop::pipeline_host {
namespace {

constexpr std::string_view kPrewarmText = "Taviscor Prewarm";
// Serves both the prewarm pass and the probe that looks for a model with a tokenizer.
constexpr std::size_t kPrewarmTokenLimit = 128;
// The most tokens one analysis pass reads, including those the tokenizer adds; longer texts need
// windows.
constexpr std::size_t kAnalysisTokenLimit = 256;
constexpr std::string_view kCoreNotInitialized = "Core not initialized";
constexpr std::string_view kNoModelsLoaded = "No models loaded";

// The name is more than a label: load_from_file searches it for "pii", "pi" and "dlp" to find the
// detection switch that governs the entry.
struct BuiltIn {
  const char* name;
  const char* decoder;
};
// Always offered before the file's models, in this order.
constexpr BuiltIn kBuiltIns[] = {
    {"heuristic_pi", "heuristic-pi"},
    {"heuristic_pii", "heuristic-pii"},
    {"heuristic_dlp", "heuristic-dlp"},
    {"tool_policy", "tool-policy"},
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Runs `fn` on the runtime's blocking pool; a failure of the task itself
// (an exception) becomes its text.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_blocking_pool(
    runtime::Runtime& runtime, F fn) {
  // The result is wrapped once more, so work that itself returns an expected has two error levels:
  // the outer one means that the task threw, the inner one that the work failed. Callers must
  // check both.
  try {
    co_return co_await runtime.run_blocking(std::move(fn));
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string(failure.what()));
  } catch (...) {
    co_return std::unexpected(std::string("blocking task failed"));
  }
}

// All that a load works out before it takes the write lock. Without a counting model, pass_tokens
// keeps its default and is not used for windows.
struct BuildResult {
  std::shared_ptr<const core::Core> core;
  std::optional<std::string> counting_model;
  std::size_t pass_tokens = kAnalysisTokenLimit;
  WindowSettings windows;
  bool long_context_only = false;
};

// Counts an analysis for as long as the object lives, so an early co_return or an exception lowers
// the count too. A copy would lower it twice, hence the deleted copy operations.
class CountingAnalysis {
 public:
  explicit CountingAnalysis(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~CountingAnalysis() { count_.fetch_sub(1); }
  CountingAnalysis(const CountingAnalysis&) = delete;
  CountingAnalysis& operator=(const CountingAnalysis&) = delete;

 private:
  std::atomic<std::uint64_t>& count_;
};

// Tearing down an engine frees model sessions: done on the blocking pool,
// not on a task thread. (A plain function: g++ 12 mishandles lambdas with
// init-captures inside coroutines.)
void retire_on_pool(asio::thread_pool& pool, std::shared_ptr<const core::Core> engine) {
  if (!engine) return;
  // The task gives up one reference. The engine is torn down here only if no analysis still holds
  // another; otherwise the last holder does it.
  asio::post(pool, [engine = std::move(engine)]() mutable { engine.reset(); });
}

}  // namespace

LogSink application_log() {
  return [](LogLevel level, bool dev_only, std::string_view message) {
    observability::log_message(
        level == LogLevel::error ? observability::LogLevel::error : observability::LogLevel::info, dev_only,
        message);
  };
}

nlohmann::ordered_json NativePipelineStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["loaded"] = loaded;
  out["model_names"] = model_names;
  out["active_analysis_count"] = active_analysis_count;
  out["generation"] = generation;
  out["core_strong_count"] = core_strong_count;
  out["last_memory_release_bytes"] = last_memory_release_bytes;
  return out;
}

NativePipelineManager::NativePipelineManager(runtime::Runtime& runtime, NativePipelineManagerOptions options)
    : runtime_(runtime), options_(std::move(options)) {
  // Filled in once, so that unloading can call it without a test. The log and load_engine options
  // may stay empty and are tested where they are used.
  if (!options_.release_memory) options_.release_memory = [] { return platform::release_free_memory(); };
}

void NativePipelineManager::log(LogLevel level, bool dev_only, std::string_view message) const {
  if (options_.log) options_.log(level, dev_only, message);
}

bool NativePipelineManager::is_long_context_model(std::string_view name, std::string_view model_path) {
  // The space keeps a match from running across the end of the name into the path. Name "Guard"
  // with path "models/Mamba.onnx" counts as long-context.
  std::string text = std::string(name) + " " + std::string(model_path);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return contains(text, "mamba") || contains(text, "rwkv");
}

std::expected<std::optional<std::string>, std::string> NativePipelineManager::token_count_model_name(
    const core::Core& engine) {
  std::vector<std::string> names = engine.model_names();
  if (names.empty()) return std::unexpected(std::string(kNoModelsLoaded));
  // Sorted, so that the choice does not depend on the engine's order. With "heuristic_pi" and
  // "injection", the first gives no tokens and "injection" is chosen.
  std::sort(names.begin(), names.end());
  // Rule pipelines have no tokenizer and give no tokens: counting with one
  // would never window a long text. A model whose tokenizer fails does have
  // one: it counts, and its failure fails the analysis, rather than the text
  // going in one pass of which the models see only the start.
  for (const std::string& name : names) {
    auto offsets = engine.token_offsets(name, kPrewarmText, kPrewarmTokenLimit);
    if (!offsets || !offsets->empty()) return std::optional<std::string>(name);
  }
  // A success without a name: models are loaded, but none of them can count. An engine with no
  // models at all is the error above.
  return std::optional<std::string>();
}

std::size_t NativePipelineManager::pass_window_tokens(const core::Core& engine,
                                                      const std::string& counting_model) {
  // The tokens of an empty text are the ones a pass adds around every text.
  auto added = engine.token_offsets(counting_model, "", kAnalysisTokenLimit);
  // With 2 added tokens, 254 of the 256 are left for text. A failed probe counts as none added,
  // and the result is at least 1, so a window can never be empty.
  const std::size_t special = added ? added->size() : 0;
  return special < kAnalysisTokenLimit ? kAnalysisTokenLimit - special : 1;
}

std::string NativePipelineManager::encode(std::string_view text, std::span<const core::Entity> entities) {
  return core::encode_placeholders(text, entities);
}

std::expected<LoadedEngine, std::string> NativePipelineManager::load_from_file(
    const std::filesystem::path& config_path, bool pi_detection_active, bool pii_detection_active) {
  // Blocking work: init calls this from the blocking pool. The built-ins come first, then the
  // file's models; one file model that cannot be resolved fails the whole load.
  auto file = read_config_file(config_path);
  if (!file) return std::unexpected(std::move(file).error());
  LoadedEngine result;
  result.windows = effective_window_settings(file->config.sliding_window);

  std::vector<core::ModelConfig> configs;
  for (const BuiltIn& built_in : kBuiltIns) {
    const std::string_view name = built_in.name;
    // "pii" contains "pi", so the PII test must come first; otherwise "heuristic_pii" would also
    // hang on the PI switch. The dlp entry and the tool policy go with PI.
    const bool needs_pii = contains(name, "pii");
    const bool needs_pi = !needs_pii && (contains(name, "pi") || contains(name, "dlp") ||
                                         std::string_view(built_in.decoder) == "tool-policy");
    if (needs_pii && !pii_detection_active) {
      log(LogLevel::info, false,
          fmt::format("[Pipeline] Skipping PII model '{}' (pii_detection_active = false)", name));
      continue;
    }
    if (needs_pi && !pi_detection_active) {
      log(LogLevel::info, false,
          fmt::format("[Pipeline] Skipping PI model '{}' (pi_detection_active = false)", name));
      continue;
    }
    core::ModelConfig config;
    config.name = built_in.name;
    config.decoder = built_in.decoder;
    configs.push_back(std::move(config));
  }

  std::size_t loaded_file_models = 0;
  std::size_t long_context_file_models = 0;
  for (const auto& [name, entry] : file->config.models) {
    // File models with "pii" in the name are left out whatever the switch says; the switch only
    // picks the log text.
    if (contains(name, "pii")) {
      log(LogLevel::info, false,
          pii_detection_active
              ? fmt::format("[Pipeline] Temporarily skipping PII ML model '{}' (heuristics-only mode)", name)
              : fmt::format("[Pipeline] Skipping PII model '{}' (pii_detection_active = false)", name));
      continue;
    }
    // The match is on any part of the name, so "api_guard" follows the PI switch too. A name
    // without "pi" is loaded whatever the switches say.
    if (contains(name, "pi") && !pi_detection_active) {
      log(LogLevel::info, false,
          fmt::format("[Pipeline] Skipping PI model '{}' (pi_detection_active = false)", name));
      continue;
    }
    // Counted after the skips, so a model that is left out has no say in long_context_only.
    ++loaded_file_models;
    if (is_long_context_model(name, entry.model_path)) ++long_context_file_models;
    auto config = to_model_config(name, entry, file->folder);
    if (!config) return std::unexpected(std::move(config).error());
    configs.push_back(std::move(*config));
  }
  // True only if at least one file model is loaded and all of them are long-context: 2 of 2 is
  // true, 1 of 2 and 0 of 0 are false. Built-ins do not count.
  result.long_context_only = loaded_file_models > 0 && loaded_file_models == long_context_file_models;

  auto engine = core::Core::load_from_configs(configs, options_.detection_pool, &engine_cache_);
  if (!engine) return std::unexpected("Core initialization failed: " + engine.error().detailed());
  result.core = std::move(*engine);
  return result;
}

asio::awaitable<std::expected<void, std::string>> NativePipelineManager::init(
    std::filesystem::path config_path, bool pi_detection_active, bool pii_detection_active) {
  // The references to the parameters stay valid because the coroutine's frame lives on while it
  // awaits the task. A load_engine option takes the place of reading the file.
  auto built = co_await on_blocking_pool(runtime_, [&]() -> std::expected<BuildResult, std::string> {
    auto loaded = options_.load_engine
                      ? options_.load_engine(config_path, pi_detection_active, pii_detection_active)
                      : load_from_file(config_path, pi_detection_active, pii_detection_active);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    // A load that reports success without an engine becomes an error, so the swap below never
    // replaces a working engine with nothing.
    if (!loaded->core) return std::unexpected(std::string(kCoreNotInitialized));
    BuildResult result;
    result.core = std::move(loaded->core);
    result.windows = loaded->windows;
    result.long_context_only = loaded->long_context_only;
    // An engine without models is no failure here: the error is dropped, the counter stays empty,
    // and the engine goes into service. Both probes run the tokenizer, so they are done before the
    // lock is taken.
    if (auto counter = token_count_model_name(*result.core)) result.counting_model = std::move(*counter);
    if (result.counting_model) result.pass_tokens = pass_window_tokens(*result.core, *result.counting_model);
    return result;
  });
  if (!built) co_return std::unexpected(std::move(built).error());
  if (!*built) co_return std::unexpected(std::move(*built).error());
  BuildResult& fresh = **built;

  // Loads are not serialised against each other or against unloads: the
  // swap that comes last decides what is in service, and a load that
  // succeeds always leaves its engine in service when it returns.
  Engine retired;
  {
    auto guard = co_await engine_lock_.write();
    guard.holds(engine_lock_);
    // The old engine is only moved out here; it must outlive the block so that its teardown does
    // not hold up readers waiting for the lock.
    retired = std::exchange(
        engine_, Engine{std::move(fresh.core), std::move(fresh.counting_model), fresh.pass_tokens});
    generation_.fetch_add(1);
    // These are atomics, yet they are written under the same lock as engine_. That way borrow,
    // under the read lock, gets the settings that belong to the engine it copies.
    long_context_only_.store(fresh.long_context_only);
    trigger_tokens_.store(fresh.windows.trigger_tokens);
    window_tokens_.store(fresh.windows.window_tokens);
    overlap_tokens_.store(fresh.windows.overlap_tokens);
  }
  retire_on_pool(runtime_.blocking_pool(), std::move(retired.core));
  co_return std::expected<void, std::string>{};
}

// Takes the lock only long enough to copy. The copied pointer keeps the engine alive after the
// lock is gone, and nullopt means that nothing is loaded.
asio::awaitable<std::optional<NativePipelineManager::Borrowed>> NativePipelineManager::borrow() {
  auto guard = co_await engine_lock_.read();
  guard.holds_shared(engine_lock_);
  if (!engine_.core) co_return std::nullopt;
  Borrowed borrowed;
  borrowed.engine = engine_;
  borrowed.windows = {trigger_tokens_.load(), window_tokens_.load(), overlap_tokens_.load()};
  borrowed.long_context_only = long_context_only_.load();
  co_return borrowed;
}

asio::awaitable<std::expected<void, std::string>> NativePipelineManager::prewarm() {
  auto borrowed = co_await borrow();
  if (!borrowed) co_return std::unexpected(std::string(kCoreNotInitialized));
  auto core = std::move(borrowed->engine.core);
  auto results = co_await on_blocking_pool(
      runtime_, [&core] { return core->audit_all(kPrewarmText, kPrewarmTokenLimit, 0); });
  // If an unload or a swap came during the pass, this may be the last reference, so it goes back
  // through the pool, and before the error checks so that no return skips it.
  retire_on_pool(runtime_.blocking_pool(), std::move(core));
  if (!results) co_return std::unexpected(std::move(results).error());
  // The first model with an error ends the check, and its name goes into the text.
  for (const auto& [name, result] : *results) {
    if (!result)
      co_return std::unexpected(fmt::format("Prewarm failed for {}: {}", name, result.error().debug()));
  }
  co_return std::expected<void, std::string>{};
}

// The caller must hold the write lock. Borrowers have references of their own, so an analysis
// under way goes on, and the engine is freed with its last holder. The generation rises on unloads
// as well as on loads.
void NativePipelineManager::drop_engine_locked() {
  std::shared_ptr<const core::Core> dropped = std::move(engine_.core);
  engine_ = Engine{};
  generation_.fetch_add(1);
  dropped.reset();
}

asio::awaitable<void> NativePipelineManager::unload() {
  {
    auto guard = co_await engine_lock_.write();
    guard.holds(engine_lock_);
    // With nothing loaded, the generation and the last release figure stay as they are.
    if (!engine_.core) co_return;
    drop_engine_locked();
  }
  // Runs after the lock is given up, so a new load need not wait for it. If the task throws, 0 is
  // recorded.
  auto released = co_await on_blocking_pool(runtime_, [this] { return options_.release_memory(); });
  last_memory_release_bytes_.store(released ? *released : 0);
}

// The form for callers that cannot await: the calling thread itself waits for the lock and then
// does the memory release.
void NativePipelineManager::unload_now() {
  {
    // Holders keep the lock only for pointer-sized work.
    auto guard = engine_lock_.write_blocking();
    guard->holds(engine_lock_);
    if (!engine_.core) return;
    drop_engine_locked();
  }
  last_memory_release_bytes_.store(options_.release_memory());
}

asio::awaitable<NativePipelineStatus> NativePipelineManager::status() {
  NativePipelineStatus status;
  {
    auto guard = co_await engine_lock_.read();
    guard.holds_shared(engine_lock_);
    if (engine_.core) {
      status.loaded = true;
      status.model_names = engine_.core->model_names();
      std::sort(status.model_names.begin(), status.model_names.end());
      // The manager's own reference is included, so an idle engine that nobody else holds shows 1.
      status.core_strong_count = static_cast<std::uint64_t>(engine_.core.use_count());
    }
  }
  // Read after the lock is released, so these figures can be a moment newer than the model names
  // above.
  status.active_analysis_count = active_analysis_count_.load();
  status.generation = generation_.load();
  status.last_memory_release_bytes = last_memory_release_bytes_.load();
  co_return status;
}

asio::awaitable<std::expected<AnalysisOutcome, std::string>> NativePipelineManager::analyze_once(
    std::shared_ptr<const core::Core> core, std::string_view text) {
  // The text is only a view: the caller's string must live until this returns, which holds because
  // callers await it in place. The pointer taken by value keeps the engine alive during the pass.
  auto results = co_await on_blocking_pool(
      runtime_, [&core, text] { return core->audit_all(text, kAnalysisTokenLimit, 0); });
  if (!results) co_return std::unexpected(std::move(results).error());
  co_return outcome_from_results(text, *results,
                                 [this](std::string_view line) { log(LogLevel::info, true, line); });
}

asio::awaitable<std::expected<AnalysisOutcome, std::string>> NativePipelineManager::analyze_chunked(
    std::shared_ptr<const core::Core> core, std::string_view text, std::span<const core::ByteRange> offsets,
    const WindowSettings& windows) {
  const std::vector<ByteWindow> byte_windows =
      build_byte_windows_from_offsets(offsets, windows.window_tokens, windows.overlap_tokens);
  // With no window or just one there is nothing to merge, so the whole text goes in one pass.
  if (byte_windows.size() < 2) co_return co_await analyze_once(std::move(core), text);
  std::vector<AnalysisOutcome> kept;
  kept.reserve(byte_windows.size());
  // The windows run one after another, and the first failure fails the whole analysis rather than
  // leaving a part of the text unread.
  for (const ByteWindow& window : byte_windows) {
    auto outcome = co_await analyze_once(core, text.substr(window.start, window.end - window.start));
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    // Entities come back relative to their window: one at bytes 20 to 31 of a window starting at
    // 1000 becomes 1020 to 1031 of the text.
    shift_entities(*outcome, window.start);
    outcome->content.reset();  // the merge keeps the whole text once
    kept.push_back(std::move(*outcome));
  }
  co_return merge_chunk_outcomes(text, kept);
}

asio::awaitable<std::expected<AnalysisOutcome, std::string>> NativePipelineManager::analyze_content(
    std::string text) {
  // Counted from before the engine is borrowed, so calls still waiting for the lock show up in the
  // status.
  CountingAnalysis counted(active_analysis_count_);
  auto borrowed = co_await borrow();
  if (!borrowed) co_return std::unexpected(std::string(kCoreNotInitialized));
  std::shared_ptr<const core::Core> core = std::move(borrowed->engine.core);
  // A window no larger than one pass takes: the pass reads only its first
  // tokens, so the rest of a larger window would reach no model when the
  // next window starts past them.
  WindowSettings windows = borrowed->windows;
  // With window 512, overlap 128 and a pass of 254, the window becomes 254 and the overlap stays
  // 128. With a pass of 100 they become 100 and 99: the overlap must stay below the window, or the
  // windows would not move forward.
  windows.window_tokens =
      std::max<std::size_t>(std::min(windows.window_tokens, borrowed->engine.pass_tokens), 1);
  windows.overlap_tokens = std::min(windows.overlap_tokens, windows.window_tokens - 1);
  // Such an engine skips both counting and windows.
  if (borrowed->long_context_only) co_return co_await analyze_once(std::move(core), text);
  if (core->model_names().empty()) co_return std::unexpected(std::string(kNoModelsLoaded));
  // No loaded model has a tokenizer: nothing can count, so one pass.
  if (!borrowed->engine.counting_model) co_return co_await analyze_once(std::move(core), text);

  const std::string& counter = *borrowed->engine.counting_model;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The limit must not cut the count short: a text of 1000 bytes asks for up to 1032 tokens,
  // enough if no more than one token per byte plus 32 comes out. The test against kMax keeps the
  // sum from wrapping round.
  const std::size_t limit =
      std::max(windows.trigger_tokens, text.size() > kMax - 32 ? kMax : text.size() + 32);
  auto offsets =
      co_await on_blocking_pool(runtime_, [&] { return core->token_offsets(counter, text, limit); });
  if (!offsets) co_return std::unexpected(std::move(offsets).error());
  if (!*offsets) co_return std::unexpected("Failed to get token offsets: " + offsets->error().debug());
  // Tokens with an empty range cover no text and are left out: (0,0), (0,5), (6,11), (0,0) counts
  // as 2.
  const auto tokens = static_cast<std::size_t>(
      std::count_if((*offsets)->begin(), (*offsets)->end(),
                    [](const core::ByteRange& token) { return token.first < token.second; }));
  // The trigger itself already opens windows: at 32, a text of 31 tokens takes one pass and one of
  // 32 is cut up.
  if (tokens < windows.trigger_tokens) co_return co_await analyze_once(std::move(core), text);
  // The windows reuse the offsets just counted rather than asking again.
  co_return co_await analyze_chunked(std::move(core), text, **offsets, windows);
}

}  // namespace taviscor::desktop::pipeline_host
