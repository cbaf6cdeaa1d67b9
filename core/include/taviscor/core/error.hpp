#pragma once

// Errors of the detection engine.
//
// `Error` is the generic failure value that pipelines, runners, decoders and
// loaders return: a message and an optional chain of causes. `CoreError` is
// what the engine's public operations return; it names the operation and the
// model, never any scanned content.

#include <memory>
#include <string>
#include <string_view>

namespace taviscor::core {

// A failure with a message and an optional cause. Cheap to copy: the cause
// chain is shared and immutable.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  // A new error saying `context` whose cause is `cause`.
  [[nodiscard]] static Error with_context(std::string context, Error cause);

  // The message followed by every cause's message, joined by ": ".
  [[nodiscard]] std::string full_message() const;
};

enum class CoreErrorKind {
  unsupported_decoder,  // decoder_type set
  model_not_found,      // model_name set
  pipeline_load,        // model_name and source set
  pipeline_execution,   // model_name, operation and source set
};

// The engine's error, in three forms: the display text (the fixed message of
// the kind alone), the detailed form (that message, then the chain of
// underlying causes on further lines) and the debug form (the variant name and
// its fields). None ever carries scanned text.
struct CoreError {
  CoreErrorKind kind = CoreErrorKind::pipeline_execution;
  std::string decoder_type;             // unsupported_decoder
  std::string model_name;               // model_not_found, pipeline_load, pipeline_execution
  std::string operation;                // pipeline_execution: "audit_all" or "token_offsets"
  std::shared_ptr<const Error> source;  // pipeline_load, pipeline_execution

  [[nodiscard]] static CoreError unsupported_decoder(std::string decoder_type);
  [[nodiscard]] static CoreError model_not_found(std::string model_name);
  [[nodiscard]] static CoreError pipeline_load(std::string model_name, Error source);
  [[nodiscard]] static CoreError pipeline_execution(std::string model_name, std::string operation,
                                                    Error source);

  // "unsupported decoder type", "model not found", "pipeline load failed" or
  // "pipeline execution failed".
  [[nodiscard]] std::string_view display() const;

  // The display text, then one line per underlying cause, outermost first:
  //   pipeline load failed
  //   Failed to load model from "m.onnx"
  //   no such file
  [[nodiscard]] std::string detailed() const;

  // The variant name and its fields by name in braces, for example
  // PipelineLoad { model_name: "pii", source: "failed to read tokenizer: ..." }.
  [[nodiscard]] std::string debug() const;

  // The underlying error for pipeline_load and pipeline_execution, else null.
  [[nodiscard]] const Error* cause() const { return source.get(); }
};

}  // namespace taviscor::core
