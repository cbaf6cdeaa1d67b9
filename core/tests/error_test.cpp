/*
 * Checks the three text forms of CoreError and the chain of causes behind them. Each row pairs an
 * error made by one of the factory functions with its expected texts, and one loop compares them
 * all.
 */
#include "taviscor/core/error.hpp"

#include <gtest/gtest.h>

namespace taviscor::core {
namespace {

TEST(CoreErrorTest, DisplayDetailedAndDebugForms) {
  // with_context makes its message the outer error and keeps the given error as the cause, so the
  // chain reads from general to specific.
  const Error cause =
      Error::with_context("Failed to load model from \"m.onnx\"", Error{"no such file", nullptr});
  struct Row {
    CoreError error;
    std::string_view display;
    std::string_view detailed;
    std::string_view debug;
    bool has_cause;
  };
  // The detailed form puts each cause on a line of its own, while the debug form joins the chain
  // with ": " and escapes quotes. The debug texts are raw strings, so their backslashes are part
  // of the output.
  const Row rows[] = {
      {CoreError::unsupported_decoder("NER"), "unsupported decoder type", "unsupported decoder type",
       R"(UnsupportedDecoder { decoder_type: "NER" })", false},
      {CoreError::model_not_found("pii"), "model not found", "model not found",
       R"(ModelNotFound { model_name: "pii" })", false},
      {CoreError::pipeline_load("pii", cause), "pipeline load failed",
       "pipeline load failed\nFailed to load model from \"m.onnx\"\nno such file",
       R"(PipelineLoad { model_name: "pii", source: "Failed to load model from \"m.onnx\": no such file" })",
       true},
      {CoreError::pipeline_execution("pii", "audit_all", Error{"bad logits", nullptr}),
       "pipeline execution failed", "pipeline execution failed\nbad logits",
       R"(PipelineExecution { model_name: "pii", operation: "audit_all", source: "bad logits" })", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.detailed(), row.detailed);
    EXPECT_EQ(row.error.debug(), row.debug);
    EXPECT_EQ(row.error.cause() != nullptr, row.has_cause);
  }
  EXPECT_EQ(rows[2].error.cause()->message, "Failed to load model from \"m.onnx\"");
  ASSERT_NE(rows[2].error.cause()->cause, nullptr);
  EXPECT_EQ(rows[2].error.cause()->cause->message, "no such file");
}

}  // namespace
}  // namespace taviscor::core
