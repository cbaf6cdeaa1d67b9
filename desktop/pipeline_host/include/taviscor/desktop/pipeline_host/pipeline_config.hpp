#pragma once

// The detection pipeline configuration file, "taviscor_pipeline.toml": where
// it is found, what it holds, and how one model table becomes the engine's
// ModelConfig.
//
//   auto path = resolve_config_path(sources);        // or the not-found text
//   auto file = read_config_file(*path);             // "Failed to read/parse ..."
//   auto model = to_model_config(name, entry, file->folder);
//
// Keys outside the schema are ignored at every level; a key given twice, a
// missing required key, a wrong type or a negative integer rejects the file.
// All functions are thread-safe; the file functions block.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taviscor/core/model_config.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::desktop::pipeline_host {

inline constexpr std::string_view kConfigNotFound =
    "taviscor_pipeline.toml not found. Delivery bootstrap did not provide PIPELINE_CONFIG_PATH and no "
    "bundled "
    "resource exists.";
inline constexpr std::string_view kConfigResource = "config/taviscor_pipeline.toml";

// One table under `models`; the table's key is the model's name.
struct ModelConfigEntry {
  std::string model_path;                     // "" when absent
  std::optional<std::string> tokenizer_path;  // absent: "tokenizer.json" beside the model
  std::string decoder;                        // required
  std::vector<std::string> labels;
  std::optional<float> block_threshold;
  std::optional<float> hold_threshold;
  std::optional<std::vector<float>> class_weights;
  std::optional<float> ner_threshold;
  std::vector<core::GlinerLabelEntry> gliner_labels;
  std::optional<std::uint64_t> gliner_max_length;
  std::optional<std::uint64_t> gliner_max_width;
};

struct SlidingWindowConfigEntry {
  std::optional<std::uint64_t> trigger_tokens;
  std::optional<std::uint64_t> window_tokens;
  std::optional<std::uint64_t> overlap_tokens;
};

// The whole file. `models` has no defined order.
struct GlobalConfig {
  std::unordered_map<std::string, ModelConfigEntry> models;
  SlidingWindowConfigEntry sliding_window;
};

// The token window sizes long texts are cut into.
struct WindowSettings {
  std::size_t trigger_tokens = 32;
  std::size_t window_tokens = 512;
  std::size_t overlap_tokens = 128;
  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

// Defaults 32, 512 and 128; zero trigger or window counts as one; the
// overlap is at most window - 1.
[[nodiscard]] WindowSettings effective_window_settings(const SlidingWindowConfigEntry& entry);

// The whole file text as a GlobalConfig, or the reader's error text (which
// names the key, and the expected record for a value that is not a table).
[[nodiscard]] std::expected<GlobalConfig, std::string> parse_global_config(std::string_view text);

// Where the file may come from: the value of PIPELINE_CONFIG_PATH (nothing
// when unset or not valid text), the application's resource resolver and,
// in development mode only, the repository's own copy (until a delivered
// release publishes the file through the variable).
struct ConfigPathSources {
  std::optional<std::string> env_value;
  std::function<std::optional<std::filesystem::path>(std::string_view relative)> resolve_resource;
  std::optional<std::filesystem::path> development_copy;
};

// The variable's trimmed value when that path exists (links followed), else
// the resource copy when it exists, else the development copy when it
// exists, else kConfigNotFound. Asks `env` whether each exists.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_config_path(
    const ConfigPathSources& sources, platform::Env& env = platform::default_env());

struct ConfigFile {
  GlobalConfig config;
  std::filesystem::path folder;  // the parent of the path as found, "." without one
};

// Reads (through `env`) and parses the file: "Failed to read config: {}" or
// "Failed to parse TOML: {}".
[[nodiscard]] std::expected<ConfigFile, std::string> read_config_file(
    const std::filesystem::path& path, platform::Env& env = platform::default_env());

// The engine's record for one entry: canonical model path, tokenizer path
// (taken from the folder unless given), the entry's fields. Fails with
// "Failed to resolve model path \"{}\": {}" or "tokenizer.json not found at \"{}\"".
// Resolves the paths through `env`.
[[nodiscard]] std::expected<core::ModelConfig, std::string> to_model_config(
    const std::string& name, const ModelConfigEntry& entry, const std::filesystem::path& folder,
    platform::Env& env = platform::default_env());

}  // namespace taviscor::desktop::pipeline_host
