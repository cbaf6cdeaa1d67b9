#pragma once

// ONNX Runtime sessions of the model pipelines: the one environment of the
// process, the session options every model gets, session creation from a
// file, and the runner of the classic models.
//
// The environment is kept until the process ends on purpose: a session
// released after its environment (static destruction at exit) crashes inside
// the runtime. Sessions are kept by the engine cache their loads go through
// (the pipeline manager rebuilds the engine often enough that reloading
// models would cost more than keeping them).

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipelines/grow_only_cache.hpp"
#include "taviscor/core/encoded_text.hpp"
#include "taviscor/core/error.hpp"
#include "taviscor/core/runner.hpp"

namespace taviscor::core::pipelines {

// Intra-operator threads of every session: several sessions run at once
// inside one audit_all.
inline constexpr int kIntraOpThreads = 3;

// The process-wide environment, created on first use and never destroyed.
[[nodiscard]] std::expected<Ort::Env*, Error> ort_environment();

// Fresh session options: CPU provider with its arena, memory pattern off,
// all graph optimisations, kIntraOpThreads. Fails with the context of the
// step that ONNX Runtime refused ("Failed to set intra threads", ...).
[[nodiscard]] std::expected<Ort::SessionOptions, Error> reclaimable_session_builder();

// A loaded model with the names of its inputs and outputs. Sessions allow
// concurrent runs, so one OrtModel serves all threads.
struct OrtModel {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
};

// Creates a session from `path` with `options`. A missing file fails with an
// error naming the path before ONNX Runtime reads anything; a file the
// runtime refuses fails with the runtime's message.
[[nodiscard]] std::expected<std::shared_ptr<const OrtModel>, Error> create_session_from_file(
    const Ort::SessionOptions& options, const std::filesystem::path& path);

// The session of `path` built with reclaimable_session_builder, shared by
// every caller naming the same path to `sessions` and kept there; a file
// replaced on disk is not reloaded. Fails as the builder or
// create_session_from_file does; a failure is not kept.
[[nodiscard]] std::expected<std::shared_ptr<const OrtModel>, Error> shared_session_from_file(
    GrowOnlyCache<OrtModel>& sessions, const std::filesystem::path& path);

// One signed 64-bit input tensor for run_model.
struct Int64Input {
  const char* name;
  std::vector<std::int64_t> shape;
  std::span<const std::int64_t> values;  // row-major, as many as the shape holds
};

// Runs `model` with exactly `inputs`, asking for all outputs (in the order of
// output_names). Every runtime failure comes back as its message.
[[nodiscard]] std::expected<std::vector<Ort::Value>, Error> run_model(const OrtModel& model,
                                                                      std::span<const Int64Input> inputs);

// Index of the output called `name`, if the model has one.
[[nodiscard]] std::optional<std::size_t> output_index(const OrtModel& model, std::string_view name);

// Copies a 32-bit float tensor out of the runtime; another element type fails.
[[nodiscard]] std::expected<Logits, Error> read_float_tensor(const Ort::Value& value);

// The classic models' runner: "input_ids" and "attention_mask" [1, n] in,
// the "logits" output (else the first output) as 32-bit floats out. No lock:
// concurrent runs go straight to the session.
class OrtRunner final : public ModelRunner {
 public:
  explicit OrtRunner(std::shared_ptr<const OrtModel> model) : model_(std::move(model)) {}
  [[nodiscard]] std::expected<Logits, Error> run(const EncodedText& encoded) const override;
  [[nodiscard]] const OrtModel& model() const { return *model_; }

 private:
  std::shared_ptr<const OrtModel> model_;
};

}  // namespace taviscor::core::pipelines
