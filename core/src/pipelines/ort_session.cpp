/*
 * Wraps ONNX Runtime so that its exceptions come back as Error values. Loading goes from the
 * session cache through the session options to a session whose input and output names are stored
 * beside it. Running copies integer inputs into tensors and asks for all outputs in the stored
 * name order, which is why output_index can find a result by position. read_float_tensor then
 * copies a result out of the runtime's memory. The environment is shared by the whole process and
 * has to exist before a session is created.
 */
#include "pipelines/ort_session.hpp"

#include <cpu_provider_factory.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "pipelines/grow_only_cache.hpp"
#include "taviscor/core/error.hpp"

namespace taviscor::core::pipelines {
namespace {

Error runtime_error(const std::exception& e) { return Error{e.what(), nullptr}; }

// Runs one option step; a runtime refusal becomes `context` around its message.
template <typename Step>
std::optional<Error> option_step(const char* context, Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    return Error::with_context(context, runtime_error(e));
  }
}

std::string quoted_path(const std::filesystem::path& path) { return fmt::format("\"{}\"", path.string()); }

}  // namespace

// The static is initialized once even when threads race to the first call. A failure is kept too:
// later calls return the same error without trying again.
std::expected<Ort::Env*, Error> ort_environment() {
  // Built once; deliberately never destroyed (see the header).
  static const std::expected<Ort::Env*, Error> env = []() -> std::expected<Ort::Env*, Error> {
    try {
      return new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "taviscor-core");
    } catch (const std::exception& e) {
      return std::unexpected(Error::with_context("Failed to create ORT environment", runtime_error(e)));
    }
  }();
  return env;
}

// Applies the options one step at a time so that an error names the step that failed. The first
// failure ends the call and the partly configured options are discarded.
std::expected<Ort::SessionOptions, Error> reclaimable_session_builder() {
  auto env = ort_environment();
  if (!env) return std::unexpected(Error::with_context("Failed to create ORT SessionBuilder", env.error()));
  // Held in an optional so that construction itself happens inside option_step, where an exception
  // is caught.
  std::optional<Ort::SessionOptions> options;
  if (auto failed = option_step("Failed to create ORT SessionBuilder", [&] { options.emplace(); })) {
    return std::unexpected(std::move(*failed));
  }
  if (auto failed = option_step("Failed to configure CPU execution provider", [&] {
        options->EnableCpuMemArena();
        // A refused registration leaves the runtime's default CPU provider,
        // which is the same provider: the builder stays usable.
        if (OrtStatus* status = OrtSessionOptionsAppendExecutionProvider_CPU(*options, 1)) {
          // This C function reports failure through a status object instead of an exception, and
          // the caller has to release it.
          Ort::GetApi().ReleaseStatus(status);
        }
      })) {
    return std::unexpected(std::move(*failed));
  }
  // Memory patterns plan allocations around repeated input shapes, while the sequence length here
  // changes with the text.
  if (auto failed = option_step("Failed to disable memory pattern", [&] { options->DisableMemPattern(); })) {
    return std::unexpected(std::move(*failed));
  }
  if (auto failed = option_step("Failed to set optimization level",
                                [&] { options->SetGraphOptimizationLevel(ORT_ENABLE_ALL); })) {
    return std::unexpected(std::move(*failed));
  }
  if (auto failed = option_step("Failed to set intra threads",
                                [&] { options->SetIntraOpNumThreads(kIntraOpThreads); })) {
    return std::unexpected(std::move(*failed));
  }
  return std::move(*options);
}

std::expected<std::shared_ptr<const OrtModel>, Error> create_session_from_file(
    const Ort::SessionOptions& options, const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code does not throw, so a path that cannot be examined is also
  // reported as not found.
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(Error{fmt::format("model file not found: {}", quoted_path(path)), nullptr});
  }
  auto env = ort_environment();
  if (!env) return std::unexpected(env.error());
  try {
    auto model = std::make_shared<OrtModel>();
    // The session is created with the shared environment, which therefore has to outlive it.
    model->session = std::make_unique<Ort::Session>(**env, path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < model->session->GetInputCount(); ++i) {
      // The runtime returns the name in a buffer that is freed at the end of this statement, so it
      // is copied into a string at once.
      model->input_names.emplace_back(model->session->GetInputNameAllocated(i, allocator).get());
    }
    for (std::size_t i = 0; i < model->session->GetOutputCount(); ++i) {
      model->output_names.emplace_back(model->session->GetOutputNameAllocated(i, allocator).get());
    }
    return std::shared_ptr<const OrtModel>(std::move(model));
  } catch (const std::exception& e) {
    return std::unexpected(runtime_error(e));
  }
}

// The session options are built only on a cache miss. Since a failure is not stored, a later call
// with the same path tries again, for example after the file has appeared.
std::expected<std::shared_ptr<const OrtModel>, Error> shared_session_from_file(
    GrowOnlyCache<OrtModel>& sessions, const std::filesystem::path& path) {
  using Result = std::expected<std::shared_ptr<const OrtModel>, Error>;
  return find_or_build<OrtModel, Error>(sessions, path_key(path), [&]() -> Result {
    auto builder = reclaimable_session_builder();
    if (!builder) return std::unexpected(std::move(builder).error());
    return create_session_from_file(*builder, path);
  });
}

// Checks each input against its shape, copies it into a tensor owned by the runtime and runs the
// session. The returned values follow the order of model.output_names.
std::expected<std::vector<Ort::Value>, Error> run_model(const OrtModel& model,
                                                        std::span<const Int64Input> inputs) {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<Ort::Value> tensors;
    std::vector<const char*> input_names;
    tensors.reserve(inputs.size());
    for (const auto& input : inputs) {
      std::size_t count = 1;
      // The element count is the product of the dimensions: a shape of {1, 7} needs exactly 7
      // values. The check has to precede the copy, which reads `count` elements from the input.
      for (auto dim : input.shape) count *= static_cast<std::size_t>(dim);
      if (count != input.values.size()) {
        return std::unexpected(Error{fmt::format("input \"{}\" has {} values for a shape of {} elements",
                                                 input.name, input.values.size(), count),
                                     nullptr});
      }
      auto tensor = Ort::Value::CreateTensor<std::int64_t>(allocator, input.shape.data(), input.shape.size());
      // An empty input may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (count > 0) {
        std::memcpy(tensor.GetTensorMutableData<std::int64_t>(), input.values.data(),
                    count * sizeof(std::int64_t));
      }
      tensors.push_back(std::move(tensor));
      // Names and tensors are matched by position, so both lists grow together.
      input_names.push_back(input.name);
    }
    std::vector<const char*> output_names;
    // These pointers borrow from the model's strings, which stay unchanged during the run.
    for (const auto& name : model.output_names) output_names.push_back(name.c_str());
    return model.session->Run(Ort::RunOptions{nullptr}, input_names.data(), tensors.data(), tensors.size(),
                              output_names.data(), output_names.size());
  } catch (const std::exception& e) {
    return std::unexpected(runtime_error(e));
  }
}

// The result indexes the vector returned by run_model for the same model. If a name occurs twice,
// the first position is returned.
std::optional<std::size_t> output_index(const OrtModel& model, std::string_view name) {
  auto found = std::find(model.output_names.begin(), model.output_names.end(), name);
  if (found == model.output_names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - model.output_names.begin());
}

std::expected<Logits, Error> read_float_tensor(const Ort::Value& value) {
  try {
    if (!value.IsTensor()) return std::unexpected(Error{"model output is not a tensor", nullptr});
    auto info = value.GetTensorTypeAndShapeInfo();
    // Has to come before GetTensorData<float>, which gives a typed view of the buffer and converts
    // nothing.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(Error{fmt::format("model output has element type {}, expected 32-bit float",
                                               static_cast<int>(info.GetElementType())),
                                   nullptr});
    }
    Logits logits;
    for (auto dim : info.GetShape()) logits.shape.push_back(static_cast<std::size_t>(dim));
    const std::size_t count = info.GetElementCount();
    const float* data = value.GetTensorData<float>();
    // Copied so that the logits remain valid after the runtime value is destroyed.
    logits.values.assign(data, data + count);
    return logits;
  } catch (const std::exception& e) {
    return std::unexpected(runtime_error(e));
  }
}

// Runs a single text as a batch of one. Both inputs take their length from input_ids, so the mask
// is checked first and a mismatch is reported in those terms.
std::expected<Logits, Error> OrtRunner::run(const EncodedText& encoded) const {
  const auto n = static_cast<std::int64_t>(encoded.input_ids.size());
  if (encoded.attention_mask.size() != encoded.input_ids.size()) {
    return std::unexpected(Error{fmt::format("attention_mask has {} entries for {} input ids",
                                             encoded.attention_mask.size(), encoded.input_ids.size()),
                                 nullptr});
  }
  const Int64Input inputs[] = {{"input_ids", {1, n}, encoded.input_ids},
                               {"attention_mask", {1, n}, encoded.attention_mask}};
  auto outputs = run_model(*model_, inputs);
  if (!outputs) return std::unexpected(std::move(outputs).error());
  if (outputs->empty()) return std::unexpected(Error{"model has no outputs", nullptr});
  // A model without an output named "logits" is read through its first output; the check above
  // makes sure that there is one.
  const std::size_t chosen = output_index(*model_, "logits").value_or(0);
  return read_float_tensor((*outputs)[chosen]);
}

}  // namespace taviscor::core::pipelines
