#include "pipelines/classic_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "api/engine_cache_parts.hpp"
#include "pipelines/decoders.hpp"
#include "pipelines/grow_only_cache.hpp"
#include "pipelines/ort_session.hpp"
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/unicode.hpp"

namespace taviscor::core::pipelines {
namespace {

constexpr float kDefaultBlockThreshold = 0.95F;
constexpr float kDefaultNerThreshold = 0.9F;

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::shared_ptr<const tokenizer::HfTokenizer>, Error> cached_tokenizer(
    EngineCache::Parts& cache, const std::filesystem::path& path) {
  using Result = std::expected<std::shared_ptr<const tokenizer::HfTokenizer>, Error>;
  return find_or_build<tokenizer::HfTokenizer, Error>(cache.tokenizers, path_key(path), [&]() -> Result {
    if (!common::is_valid_utf8(path.native())) {
      return std::unexpected(Error{"tokenizer path is not valid UTF-8", nullptr});
    }
    auto loaded = tokenizer::HfTokenizer::from_file(path);
    if (!loaded) return std::unexpected(Error{loaded.error().message(), nullptr});
    return std::make_shared<const tokenizer::HfTokenizer>(std::move(*loaded));
  });
}

std::expected<std::shared_ptr<const ModelRunner>, Error> cached_runner(EngineCache::Parts& cache,
                                                                       const std::filesystem::path& path) {
  using Result = std::expected<std::shared_ptr<const ModelRunner>, Error>;
  const std::string key = path_key(path);
  return find_or_build<ModelRunner, Error>(cache.runners, key, [&]() -> Result {
    auto model = shared_session_from_file(cache.sessions, path);
    if (!model) {
      return std::unexpected(Error::with_context(fmt::format("Failed to load model from {}", quoted(key)),
                                                 std::move(model).error()));
    }
    return std::make_shared<const OrtRunner>(std::move(*model));
  });
}

// A decimal unsigned id with an optional leading "+".
std::expected<std::uint64_t, Error> parse_id(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(Error{"cannot parse integer from empty string", nullptr});
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(Error{"number too large to fit in target type", nullptr});
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(Error{"invalid digit found in string", nullptr});
  }
  return value;
}

}  // namespace

std::string path_key(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const common::DecodedChar decoded = common::decode_utf8(raw, at);
    if (!decoded.valid) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(raw, at, decoded.length);
      at += decoded.length;
    }
  }
  return out;
}

std::expected<std::vector<std::string>, Error> labels_from_config_json(
    const std::filesystem::path& model_path) {
  if (!model_path.has_parent_path())
    return std::unexpected(Error{"model path has no parent directory", nullptr});
  const auto file = model_path.parent_path() / "config.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return std::unexpected(Error{
        fmt::format("Labels not provided and config.json not found at {}", quoted(path_key(file))), nullptr});
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(
        Error{fmt::format("failed to open {}: {}", quoted(path_key(file)), std::strerror(errno)), nullptr});
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(
        Error{fmt::format("failed to read {}: {}", quoted(path_key(file)), std::strerror(errno)), nullptr});
  }
  // Model folders come from elsewhere; their readers keep the last of
  // repeated keys, and so does this one.
  auto parsed = common::parse_strict_json(
      content, common::StrictJsonOptions{.duplicate_keys = common::DuplicateKeys::keep_last});
  if (!parsed)
    return std::unexpected(
        Error{fmt::format("config.json parse error: {}", parsed.error().message), nullptr});
  nlohmann::json document = std::move(*parsed);
  if (!document.is_object() || !document.contains("id2label") || !document["id2label"].is_object()) {
    return std::unexpected(Error{"id2label not found in config.json", nullptr});
  }
  // nlohmann's object keeps its members ordered by key text.
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (const auto& [key, value] : document["id2label"].items()) {
    auto id = parse_id(key);
    if (!id) return std::unexpected(Error::with_context("Invalid id in id2label", std::move(id).error()));
    if (!value.is_string()) return std::unexpected(Error{"Invalid label in id2label", nullptr});
    entries.emplace_back(*id, value.get<std::string>());
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (auto& entry : entries) labels.push_back(std::move(entry.second));
  return labels;
}

std::expected<std::shared_ptr<const ClassicPipeline>, Error> ClassicPipeline::load(const ModelConfig& config,
                                                                                   EngineCache& cache) {
  auto tokenizer = cached_tokenizer(cache.parts(), config.tokenizer_path);
  if (!tokenizer) return std::unexpected(std::move(tokenizer).error());
  auto runner = cached_runner(cache.parts(), config.model_path);
  if (!runner) return std::unexpected(std::move(runner).error());

  std::vector<std::string> labels;
  if (config.labels && !config.labels->empty()) {
    labels = *config.labels;
  } else {
    auto read = labels_from_config_json(config.model_path);
    if (!read) return std::unexpected(std::move(read).error());
    labels = std::move(*read);
  }

  std::shared_ptr<const Decoder> decoder;
  if (config.decoder == "classifier") {
    decoder =
        std::make_shared<const ClassifierDecoder>(config.block_threshold.value_or(kDefaultBlockThreshold));
  } else if (config.decoder == "ner") {
    decoder = std::make_shared<const NerDecoder>(std::move(labels),
                                                 config.ner_threshold.value_or(kDefaultNerThreshold));
  } else {
    return std::unexpected(Error{"Unsupported classic decoder type: " + config.decoder, nullptr});
  }
  return std::make_shared<const ClassicPipeline>(std::move(*tokenizer), std::move(*runner),
                                                 std::move(decoder));
}

std::expected<PipelineOutput, Error> ClassicPipeline::audit(std::string_view text, std::size_t max_length,
                                                            AuditContext context) const {
  auto encoded = tokenizer_->encode(text, max_length);
  if (!encoded) return std::unexpected(Error{encoded.error().message(), nullptr});
  auto logits = runner_->run(*encoded);
  if (!logits) return std::unexpected(std::move(logits).error());
  return decoder_->decode(*logits, *encoded, text, context);
}

std::expected<std::vector<ByteRange>, Error> ClassicPipeline::token_offsets(std::string_view text,
                                                                            std::size_t max_length) const {
  auto encoded = tokenizer_->encode(text, max_length);
  if (!encoded) return std::unexpected(Error{encoded.error().message(), nullptr});
  return std::move(encoded->offsets);
}

}  // namespace taviscor::core::pipelines
