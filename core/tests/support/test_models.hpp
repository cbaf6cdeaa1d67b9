#pragma once

// The generated ONNX test models (tools/test_models/make_test_models.py),
// written once per script version under the build tree.

#include <filesystem>
#include <string>

#include "taviscor/core/model_config.hpp"

namespace taviscor::core::test_support {

// The folder holding one sub-folder per test model; generates them on first
// use. Safe when several test processes start at once.
[[nodiscard]] const std::filesystem::path& test_models_dir();

// A configuration for the model folder `folder` with its model.onnx and tokenizer.json.
[[nodiscard]] ModelConfig model_config(const std::string& name, const std::string& folder,
                                       const std::string& decoder);

}  // namespace taviscor::core::test_support
