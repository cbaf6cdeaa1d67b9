// Latency of the model pipelines on models of realistic size (the matrix
// sizes of a BERT-base encoder, 256-token sequences): the classic token
// classifier and the GLiNER span model, each called through Core::audit_all
// by 1, 4 and 8 concurrent callers, beside the floor: ONNX Runtime's bare Run
// on the same input tensors with the same session options. Each iteration
// times both, one after the other, so they share the load; the counters give
// p50/p99 of each and the overhead ratio of the p50s.
//
// The models are generated on first run (tools/test_models/make_test_models.py
// --bench, about 230 MB) under the system's temporary folder.

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "taviscor/core/core.hpp"
#include "taviscor/core/gliner_config.hpp"
#include "taviscor/core/tokenizer/hf_tokenizer.hpp"
#include "timing.hpp"

namespace {

using taviscor::core::Core;
using taviscor::core::ModelConfig;
using Clock = std::chrono::steady_clock;
using taviscor::bench::bench_model_dir;
using taviscor::bench::model_words;
using taviscor::bench::percentile;

constexpr std::size_t kTokens = 256;

struct Input {
  const char* name;
  std::vector<std::int64_t> values;
  std::vector<std::int64_t> shape;
};

struct Fixture {
  std::shared_ptr<const Core> core;
  std::string text;
  std::unique_ptr<Ort::Session> bare;
  std::vector<Input> inputs;
};

ModelConfig config_of(const std::filesystem::path& folder, const char* decoder) {
  ModelConfig config;
  config.name = decoder;
  config.model_path = folder / "model.onnx";
  config.tokenizer_path = folder / "tokenizer.json";
  config.decoder = decoder;
  return config;
}

Ort::Env& bare_env() {
  static auto* env = new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "bench");
  return *env;
}

// The engine's session options, on a session of its own.
std::unique_ptr<Ort::Session> bare_session(const std::filesystem::path& model) {
  Ort::SessionOptions options;
  options.EnableCpuMemArena();
  options.DisableMemPattern();
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.SetIntraOpNumThreads(3);
  return std::make_unique<Ort::Session>(bare_env(), model.c_str(), options);
}

std::shared_ptr<const Core> load_core(const ModelConfig& config) {
  auto core = Core::load_from_configs(std::span(&config, 1));
  if (!core) throw std::runtime_error(core.error().detailed());
  return *core;
}

taviscor::core::tokenizer::HfTokenizer load_tokenizer(const ModelConfig& config) {
  auto tokenizer = taviscor::core::tokenizer::HfTokenizer::from_file(config.tokenizer_path);
  if (!tokenizer) throw std::runtime_error(tokenizer.error().message());
  return std::move(*tokenizer);
}

// Built once each; kept to the end of the process like the engine's sessions.
Fixture& classic_fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture();
    const auto config = config_of(bench_model_dir() / "bert_base_ner", "ner");
    out->core = load_core(config);
    out->text = model_words(kTokens - 2);
    auto encoded = load_tokenizer(config).encode(out->text, kTokens);
    if (!encoded || encoded->input_ids.size() != kTokens)
      throw std::runtime_error("bench text is not 256 tokens");
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(kTokens)};
    out->inputs = {{"input_ids", encoded->input_ids, shape},
                   {"attention_mask", encoded->attention_mask, shape}};
    out->bare = bare_session(config.model_path);
    return out;
  }();
  return *f;
}

Fixture& gliner_fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture();
    const auto config = config_of(bench_model_dir() / "bert_base_gliner", "gliner");
    out->core = load_core(config);
    const auto tokenizer = load_tokenizer(config);
    // The same sequence the pipeline builds: [CLS], the prompt of the
    // built-in labels, the words (one token each), [SEP]; 256 in all.
    std::vector<std::int64_t> ids = {*tokenizer.token_to_id("[CLS]")};
    for (const auto& label : taviscor::core::GLINER_DEFAULTS().labels) {
      auto piece = tokenizer.encode_piece("<<ENT>>" + label.prompt);
      ids.insert(ids.end(), piece->begin(), piece->end());
    }
    auto sep_piece = tokenizer.encode_piece("<<SEP>>");
    ids.insert(ids.end(), sep_piece->begin(), sep_piece->end());
    const std::size_t word_count = kTokens - 1 - ids.size();
    out->text = model_words(word_count);
    std::vector<std::int64_t> words_mask(ids.size(), 0);
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < out->text.size()) {
      const std::size_t end = std::min(out->text.find(' ', start), out->text.size());
      auto piece = tokenizer.encode_piece(std::string_view(out->text).substr(start, end - start));
      ids.push_back(piece->at(0));
      words_mask.push_back(static_cast<std::int64_t>(++number));
      start = end + 1;
    }
    ids.push_back(*tokenizer.token_to_id("[SEP]"));
    words_mask.push_back(0);
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(ids.size())};
    out->inputs = {{"input_ids", ids, shape},
                   {"attention_mask", std::vector<std::int64_t>(ids.size(), 1), shape},
                   {"words_mask", words_mask, shape},
                   {"text_lengths", {static_cast<std::int64_t>(word_count)}, {1, 1}}};
    out->bare = bare_session(config.model_path);
    return out;
  }();
  return *f;
}

void bare_run(Fixture& f) {
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> tensors;
  std::vector<const char*> names;
  for (auto& input : f.inputs) {
    tensors.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, input.values.data(), input.values.size(),
                                                             input.shape.data(), input.shape.size()));
    names.push_back(input.name);
  }
  const char* output_names[] = {"logits"};
  auto out =
      f.bare->Run(Ort::RunOptions{nullptr}, names.data(), tensors.data(), tensors.size(), output_names, 1);
  benchmark::DoNotOptimize(out);
}

std::mutex samples_mutex;
std::vector<double> pipeline_ms;
std::vector<double> bare_ms;

void pipeline_vs_bare(benchmark::State& state, Fixture& f, const std::string& model) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(samples_mutex);
    pipeline_ms.clear();
    bare_ms.clear();
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto results = f.core->audit_all(f.text, kTokens, 0);
    const auto t1 = Clock::now();
    bare_run(f);
    const auto t2 = Clock::now();
    if (!results.at(model).has_value()) state.SkipWithError("pipeline failed");
    std::lock_guard lock(samples_mutex);
    pipeline_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  if (state.thread_index() == 0) {
    std::lock_guard lock(samples_mutex);
    const double pipe50 = percentile(pipeline_ms, 0.5);
    const double bare50 = percentile(bare_ms, 0.5);
    state.counters["pipe_p50_ms"] = pipe50;
    state.counters["pipe_p99_ms"] = percentile(pipeline_ms, 0.99);
    state.counters["bare_p50_ms"] = bare50;
    state.counters["bare_p99_ms"] = percentile(bare_ms, 0.99);
    state.counters["overhead_p50"] = bare50 > 0 ? pipe50 / bare50 : 0.0;
  }
}

void BM_ClassicPipelineVsBareRun(benchmark::State& state) {
  pipeline_vs_bare(state, classic_fixture(), "ner");
}
void BM_GlinerPipelineVsBareRun(benchmark::State& state) {
  pipeline_vs_bare(state, gliner_fixture(), "gliner");
}
BENCHMARK(BM_ClassicPipelineVsBareRun)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GlinerPipelineVsBareRun)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace
