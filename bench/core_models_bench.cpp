// Latency of the classic model pipeline on a model of realistic size (the
// matrix sizes of a BERT-base encoder, 256 tokens), called through
// Core::audit_all by 1, 4 and 8 concurrent callers, beside the floor: ONNX
// Runtime's bare Run on the same input tensors with the same session options.
// Each iteration times both, one after the other, so they share the load;
// the counters give p50/p99 of each and the overhead ratio of the p50s.
//
// The model is generated on first run (tools/test_models/make_test_models.py
// --bench, about 115 MB) under the system's temporary folder.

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

#include "taviscor/core/core.hpp"
#include "taviscor/core/tokenizer/hf_tokenizer.hpp"

namespace {

using taviscor::core::Core;
using taviscor::core::ModelConfig;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTokens = 256;

std::filesystem::path bench_model_dir() {
  const auto dir = std::filesystem::temp_directory_path() / "taviscor_core_models_bench";
  const auto folder = dir / "bert_base_ner";
  if (!std::filesystem::exists(folder / "model.onnx")) {
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "tools/test_models/make_test_models.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' --bench '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("bench model generation failed");
  }
  return folder;
}

// 254 words of the model's vocabulary: 256 tokens with [CLS] and [SEP].
std::string bench_text() {
  static const char* words[] = {"jane", "doe", "lives", "here", "in", "paris", "the", "word"};
  std::string text;
  for (std::size_t i = 0; i + 2 < kTokens; ++i) {
    if (i > 0) text += ' ';
    text += words[i % 8];
  }
  return text;
}

struct Fixture {
  std::shared_ptr<const Core> core;
  std::string text = bench_text();
  std::unique_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> bare;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> mask;
};

// Built once; kept to the end of the process like the engine's own sessions.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture();
    const auto folder = bench_model_dir();
    ModelConfig config;
    config.name = "ner";
    config.model_path = folder / "model.onnx";
    config.tokenizer_path = folder / "tokenizer.json";
    config.decoder = "ner";
    auto core = Core::load_from_configs(std::span(&config, 1));
    if (!core) throw std::runtime_error(core.error().detailed());
    out->core = *core;
    auto tokenizer = taviscor::core::tokenizer::HfTokenizer::from_file(config.tokenizer_path);
    if (!tokenizer) throw std::runtime_error(tokenizer.error().message());
    auto encoded = tokenizer->encode(out->text, kTokens);
    if (!encoded || encoded->input_ids.size() != kTokens) throw std::runtime_error("bench text is not 256 tokens");
    out->ids = encoded->input_ids;
    out->mask = encoded->attention_mask;
    // The engine's session options, on a session of its own.
    out->env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_FATAL, "bench");
    Ort::SessionOptions options;
    options.EnableCpuMemArena();
    options.DisableMemPattern();
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(3);
    out->bare = std::make_unique<Ort::Session>(*out->env, config.model_path.c_str(), options);
    return out;
  }();
  return *f;
}

void bare_run(Fixture& f) {
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(f.ids.size())};
  Ort::Value inputs[] = {
      Ort::Value::CreateTensor<std::int64_t>(memory, f.ids.data(), f.ids.size(), shape, 2),
      Ort::Value::CreateTensor<std::int64_t>(memory, f.mask.data(), f.mask.size(), shape, 2)};
  const char* input_names[] = {"input_ids", "attention_mask"};
  const char* output_names[] = {"logits"};
  auto out = f.bare->Run(Ort::RunOptions{nullptr}, input_names, inputs, 2, output_names, 1);
  benchmark::DoNotOptimize(out);
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

std::mutex samples_mutex;
std::vector<double> pipeline_ms;
std::vector<double> bare_ms;

void BM_ClassicPipelineVsBareRun(benchmark::State& state) {
  Fixture& f = fixture();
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
    if (!results.at("ner").has_value()) state.SkipWithError("pipeline failed");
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
BENCHMARK(BM_ClassicPipelineVsBareRun)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace
