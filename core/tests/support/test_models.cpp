#include "support/test_models.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "taviscor/testing/system.hpp"

namespace taviscor::core::test_support {
namespace {

std::filesystem::path generate() {
  const std::filesystem::path script =
      std::filesystem::path(TAVISCOR_SOURCE_DIR) / "tools/test_models/make_test_models.py";
  std::ifstream in(script, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  // A new script version gets a new folder, so stale models are never read.
  const auto version = std::hash<std::string>{}(content.str());
  const std::filesystem::path root = std::filesystem::path(TAVISCOR_BINARY_DIR) / "test_models";
  const std::filesystem::path target = root / std::to_string(version);
  if (std::filesystem::exists(target)) return target;
  std::filesystem::create_directories(root);
  // Each process writes its own copy and renames it into place; a process
  // that loses the race drops its copy and uses the winner's.
  const std::filesystem::path scratch =
      root / ("tmp-" + std::to_string(taviscor::testing::current_process_id()));
  std::filesystem::remove_all(scratch);
  const std::string command =
      std::string(TAVISCOR_PYTHON) + " '" + script.string() + "' '" + scratch.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("test model generation failed: " + command);
  std::error_code ec;
  std::filesystem::rename(scratch, target, ec);
  if (ec) std::filesystem::remove_all(scratch);
  return target;
}

}  // namespace

const std::filesystem::path& test_models_dir() {
  static const std::filesystem::path dir = generate();
  return dir;
}

ModelConfig model_config(const std::string& name, const std::string& folder, const std::string& decoder) {
  ModelConfig config;
  config.name = name;
  config.model_path = test_models_dir() / folder / "model.onnx";
  config.tokenizer_path = test_models_dir() / folder / "tokenizer.json";
  config.decoder = decoder;
  return config;
}

}  // namespace taviscor::core::test_support
