/*
 * Finds, reads and checks the TOML pipeline configuration and turns its model entries into engine
 * configurations. Small readers walk the parsed tables and return either a value or an error text
 * with the key path and the place in the file; the first error ends the reading. Parsing does not
 * touch the paths named in the entries: to_model_config resolves them later against the config
 * file's folder, which read_config_file hands back with the parsed settings. File access goes
 * through the Env argument.
 */
#include "taviscor/desktop/pipeline_host/pipeline_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "taviscor/common/result.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/text.hpp"

namespace taviscor::desktop::pipeline_host {
namespace fs = std::filesystem;
namespace {

using Failure = std::unexpected<std::string>;

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string where(const toml::node& node) {
  const toml::source_region& source = node.source();
  // Lines count from 1, so 0 means that the node has no known place; the message then simply ends
  // without one.
  if (source.begin.line == 0) return {};
  return fmt::format(" at line {} column {}", source.begin.line, source.begin.column);
}

Failure wrong_type(const toml::node& node, std::string_view expected, std::string_view key) {
  return Failure(fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(node), expected, key,
                             where(node)));
}

// An absent field has no place of its own, so the message points to the table that lacks it.
Failure missing_field(std::string_view field, std::string_view key, const toml::node& table) {
  return Failure(fmt::format("missing field `{}` for key `{}`{}", field, key, where(table)));
}

// Keys at the root have an empty parent and get no leading dot; "models" and "guard" give
// "models.guard".
std::string join_key(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::expected<std::string, std::string> read_string(const toml::node& node, std::string_view key) {
  if (const auto* value = node.as_string()) return value->get();
  return wrong_type(node, "a string", key);
}

std::expected<std::uint64_t, std::string> read_unsigned(const toml::node& node, std::string_view key) {
  const auto* value = node.as_integer();
  if (value == nullptr) return wrong_type(node, "u64", key);
  // TOML integers are signed 64-bit, so a negative value is the only one that does not fit and the
  // cast below loses nothing. A float such as 512.0 has already been refused above.
  if (value->get() < 0) {
    return Failure(fmt::format("invalid value: integer `{}`, expected u64 for key `{}`{}", value->get(), key,
                               where(node)));
  }
  return static_cast<std::uint64_t>(value->get());
}

// A 32-bit float from a TOML float or integer.
std::expected<float, std::string> read_float(const toml::node& node, std::string_view key) {
  if (const auto* value = node.as_floating_point()) return static_cast<float>(value->get());
  // A threshold may be written as 1 instead of 1.0.
  if (const auto* value = node.as_integer()) return static_cast<float>(value->get());
  return wrong_type(node, "f32", key);
}

// Hands each element to read_one with its own key, such as "models.guard.class_weights[2]", so an
// error names the exact element. One bad element fails the whole array, while an empty array gives
// an empty vector. The `expected` text is used only when the node is not an array.
template <typename T, typename ReadOne>
std::expected<std::vector<T>, std::string> read_array(const toml::node& node, std::string_view key,
                                                      std::string_view expected, ReadOne read_one) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_type(node, expected, key);
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto value = read_one((*array)[i], fmt::format("{}[{}]", key, i));
    if (!value) return Failure(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

std::expected<core::GlinerLabelEntry, std::string> read_label(const toml::node& node, std::string_view key) {
  const auto* table = node.as_table();
  if (table == nullptr) return wrong_type(node, "struct GlinerLabelEntry", key);
  core::GlinerLabelEntry entry;
  // Both keys are looked up before either is read, so a missing entity_group is reported ahead of
  // a prompt of the wrong type.
  const toml::node* prompt = table->get("prompt");
  if (prompt == nullptr) return missing_field("prompt", key, node);
  const toml::node* group = table->get("entity_group");
  if (group == nullptr) return missing_field("entity_group", key, node);
  auto prompt_text = read_string(*prompt, join_key(key, "prompt"));
  if (!prompt_text) return Failure(std::move(prompt_text).error());
  auto group_text = read_string(*group, join_key(key, "entity_group"));
  if (!group_text) return Failure(std::move(group_text).error());
  entry.prompt = std::move(*prompt_text);
  entry.entity_group = std::move(*group_text);
  return entry;
}

// Reads `table[name]` into `slot` with `read` when the key is present.
template <typename Slot, typename Read>
std::expected<void, std::string> optional_key(const toml::table& table, std::string_view parent,
                                              std::string_view name, Slot& slot, Read read) {
  // An absent key is a success and leaves the slot with its default. A key that is present but
  // wrong is an error, never a silent default.
  const toml::node* node = table.get(name);
  if (node == nullptr) return {};
  auto value = read(*node, join_key(parent, name));
  if (!value) return Failure(std::move(value).error());
  slot = std::move(*value);
  return {};
}

std::expected<ModelConfigEntry, std::string> read_model(const toml::node& node, std::string_view key) {
  const auto* table = node.as_table();
  if (table == nullptr) return wrong_type(node, "struct ModelConfigEntry", key);
  ModelConfigEntry entry;
  const toml::node* decoder = table->get("decoder");
  // The decoder is the one key a model must have. It needs this check of its own because
  // optional_key takes an absent key as success. Keys with names not read below are ignored.
  if (decoder == nullptr) return missing_field("decoder", key, node);
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "decoder", entry.decoder, read_string));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "model_path", entry.model_path, read_string));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "tokenizer_path", entry.tokenizer_path, read_string));
  TAVISCOR_RETURN_IF_ERROR(
      optional_key(*table, key, "labels", entry.labels, [](const toml::node& n, std::string_view k) {
        return read_array<std::string>(n, k, "a sequence of strings", read_string);
      }));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "block_threshold", entry.block_threshold, read_float));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "hold_threshold", entry.hold_threshold, read_float));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "ner_threshold", entry.ner_threshold, read_float));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "class_weights", entry.class_weights,
                                        [](const toml::node& n, std::string_view k) {
                                          return read_array<float>(n, k, "a sequence of f32", read_float);
                                        }));
  TAVISCOR_RETURN_IF_ERROR(optional_key(
      *table, key, "gliner_labels", entry.gliner_labels, [](const toml::node& n, std::string_view k) {
        return read_array<core::GlinerLabelEntry>(n, k, "a sequence of struct GlinerLabelEntry", read_label);
      }));
  TAVISCOR_RETURN_IF_ERROR(
      optional_key(*table, key, "gliner_max_length", entry.gliner_max_length, read_unsigned));
  TAVISCOR_RETURN_IF_ERROR(
      optional_key(*table, key, "gliner_max_width", entry.gliner_max_width, read_unsigned));
  return entry;
}

std::expected<SlidingWindowConfigEntry, std::string> read_window(const toml::node& node,
                                                                 std::string_view key) {
  const auto* table = node.as_table();
  if (table == nullptr) return wrong_type(node, "struct SlidingWindowConfigEntry", key);
  SlidingWindowConfigEntry entry;
  // The numbers are kept as written, zero included; effective_window_settings brings them into
  // range.
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "trigger_tokens", entry.trigger_tokens, read_unsigned));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "window_tokens", entry.window_tokens, read_unsigned));
  TAVISCOR_RETURN_IF_ERROR(optional_key(*table, key, "overlap_tokens", entry.overlap_tokens, read_unsigned));
  return entry;
}

// A path the way the error texts show it: in double quotes, with quotes and
// backslashes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    // The path C:\models comes out as "C:\\models", quotes included.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Where size_t has 32 bits, a plain cast would wrap 4294967301 round to 5; this gives 4294967295
// instead.
std::size_t clip(std::uint64_t value) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

// Fills in the defaults and keeps two rules: trigger and window are at least 1, and the overlap is
// smaller than the window, so that the next window starts further on. A window of 100 with no
// overlap given gets 99 instead of 128; a window of 0 becomes 1 with overlap 0. The window comes
// before the overlap because the overlap is measured against it, and its minimum of 1 keeps the
// subtraction from wrapping.
WindowSettings effective_window_settings(const SlidingWindowConfigEntry& entry) {
  WindowSettings out;
  out.trigger_tokens = std::max<std::size_t>(clip(entry.trigger_tokens.value_or(32)), 1);
  out.window_tokens = std::max<std::size_t>(clip(entry.window_tokens.value_or(512)), 1);
  out.overlap_tokens = std::min(clip(entry.overlap_tokens.value_or(128)), out.window_tokens - 1);
  return out;
}

std::expected<GlobalConfig, std::string> parse_global_config(std::string_view text) {
  toml::table root;
  // The parser reports bad syntax by throwing; here that becomes an error text like the others.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const toml::source_position& at = error.source().begin;
    return Failure(fmt::format("{} at line {} column {}", error.description(), at.line, at.column));
  }
  // To TOML these are two different keys, so the parser accepts both. Here they are two spellings
  // of one field and may not appear together; one alone is accepted and its content is not read.
  if (root.contains("_onnx") && root.contains("onnx")) {
    return Failure(fmt::format("duplicate field `_onnx`{}", where(*root.get("onnx"))));
  }
  GlobalConfig config;
  const toml::node* models = root.get("models");
  // The key must be there, but an empty table passes and gives a configuration without file
  // models.
  if (models == nullptr) return Failure(std::string("missing field `models`"));
  const auto* model_tables = models->as_table();
  if (model_tables == nullptr) return wrong_type(*models, "a map", "models");
  for (const auto& [name, node] : *model_tables) {
    // The first bad entry fails the whole configuration, even if that model would later be skipped
    // by a detection switch.
    auto entry = read_model(node, join_key("models", name.str()));
    if (!entry) return Failure(std::move(entry).error());
    config.models.emplace(std::string(name.str()), std::move(*entry));
  }
  TAVISCOR_RETURN_IF_ERROR(optional_key(root, "", "sliding_window", config.sliding_window, read_window));
  return config;
}

std::expected<fs::path, std::string> resolve_config_path(const ConfigPathSources& sources,
                                                         platform::Env& env) {
  const auto exists = [&env](const fs::path& path) { return env.stat_target(path).has_value(); };
  // The sources are tried in a fixed order: the environment value, the bundled resource, the
  // development copy. The first that exists wins. An environment value that is blank, not UTF-8 or
  // names no existing path is passed over without an error.
  if (sources.env_value && common::is_valid_utf8(*sources.env_value)) {
    const std::string trimmed = common::trim(*sources.env_value);
    if (!trimmed.empty() && exists(trimmed)) return fs::path(trimmed);
  }
  // Both the resolver and its result may be absent; either way the search goes on.
  if (sources.resolve_resource) {
    if (auto bundled = sources.resolve_resource(kConfigResource)) {
      if (exists(*bundled)) return *bundled;
    }
  }
  if (sources.development_copy) {
    if (exists(*sources.development_copy)) return *sources.development_copy;
  }
  return Failure(std::string(kConfigNotFound));
}

std::expected<ConfigFile, std::string> read_config_file(const fs::path& path, platform::Env& env) {
  auto read = env.read_file(path);
  if (!read) {
    const auto& error = read.error();
    // A code other than 0 is an errno value and has a system text; with 0 only the detail says
    // what went wrong.
    return Failure(
        fmt::format("Failed to read config: {}", error.code != 0 ? std::strerror(error.code) : error.detail));
  }
  const std::string text = std::move(*read);
  // Checked before parsing, so bad bytes are reported as a read failure and not as a syntax error.
  if (!common::is_valid_utf8(text))
    return Failure(std::string("Failed to read config: stream did not contain valid UTF-8"));
  auto config = parse_global_config(text);
  if (!config) return Failure("Failed to parse TOML: " + config.error());
  ConfigFile file{std::move(*config), path.parent_path()};
  // A bare file name such as "pipeline.toml" has no parent path. With "." the later joins still
  // give paths relative to the working directory.
  if (file.folder.empty()) file.folder = ".";
  return file;
}

std::expected<core::ModelConfig, std::string> to_model_config(const std::string& name,
                                                              const ModelConfigEntry& entry,
                                                              const fs::path& folder, platform::Env& env) {
  // Joining keeps an absolute model_path as it is: with folder /etc/app, "models/a.onnx" becomes
  // /etc/app/models/a.onnx, while "/opt/a.onnx" stays.
  const fs::path joined = folder / entry.model_path;
  auto resolved = env.canonical(joined);
  if (!resolved) {
    const auto& error = resolved.error();
    return Failure(fmt::format("Failed to resolve model path {}: {}", quoted(joined),
                               error.code != 0 ? std::strerror(error.code) : error.detail));
  }
  const fs::path model_path = std::move(*resolved);
  // Without a tokenizer_path, the tokenizer is looked for beside the resolved model, not beside
  // the path as written. A given one is joined to the config folder, not to the model's.
  const fs::path tokenizer_path =
      entry.tokenizer_path ? folder / *entry.tokenizer_path : model_path.parent_path() / "tokenizer.json";
  // Checked here so that a missing tokenizer is reported with its path before the engine is built.
  if (!env.stat_target(tokenizer_path))
    return Failure(fmt::format("tokenizer.json not found at {}", quoted(tokenizer_path)));

  core::ModelConfig config;
  config.name = name;
  config.model_path = model_path;
  config.tokenizer_path = tokenizer_path;
  config.decoder = entry.decoder;
  config.labels = entry.labels;
  config.block_threshold = entry.block_threshold;
  config.hold_threshold = entry.hold_threshold;
  config.ner_threshold = entry.ner_threshold;
  config.class_weights = entry.class_weights;
  // An empty list or an absent number leaves the default of ModelConfig in place instead of
  // overwriting it.
  if (!entry.gliner_labels.empty()) config.gliner_labels = entry.gliner_labels;
  if (entry.gliner_max_length) config.gliner_max_length = clip(*entry.gliner_max_length);
  if (entry.gliner_max_width) config.gliner_max_width = clip(*entry.gliner_max_width);
  return config;
}

}  // namespace taviscor::desktop::pipeline_host
