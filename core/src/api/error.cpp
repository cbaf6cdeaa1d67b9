/*
 * Builds errors as chains of causes and renders them as text. Each factory sets the kind and just
 * the fields that kind uses; load and execution failures also move the underlying Error into
 * shared, immutable storage as the head of the chain. The short form is a fixed text per kind,
 * while the longer forms follow the chain from the outermost message to the root cause.
 */
#include "taviscor/core/error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace taviscor::core {
namespace {

// JSON quoting escapes quotes and control characters, so a line feed in a name cannot break the
// debug line. Non-ASCII text stays as it is; invalid UTF-8 becomes U+FFFD, where the default
// handler would throw.
std::string debug_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Error Error::with_context(std::string context, Error cause) {
  return Error{std::move(context), std::make_shared<const Error>(std::move(cause))};
}

// Context "load" around cause "no file" gives "load: no file"; without a cause the message stands
// alone.
std::string Error::full_message() const {
  std::string out = message;
  for (const Error* next = cause.get(); next != nullptr; next = next->cause.get()) {
    out += ": ";
    out += next->message;
  }
  return out;
}

CoreError CoreError::unsupported_decoder(std::string decoder_type) {
  CoreError error;
  error.kind = CoreErrorKind::unsupported_decoder;
  error.decoder_type = std::move(decoder_type);
  return error;
}

CoreError CoreError::model_not_found(std::string model_name) {
  CoreError error;
  error.kind = CoreErrorKind::model_not_found;
  error.model_name = std::move(model_name);
  return error;
}

CoreError CoreError::pipeline_load(std::string model_name, Error source) {
  CoreError error;
  error.kind = CoreErrorKind::pipeline_load;
  error.model_name = std::move(model_name);
  error.source = std::make_shared<const Error>(std::move(source));
  return error;
}

CoreError CoreError::pipeline_execution(std::string model_name, std::string operation, Error source) {
  CoreError error;
  error.kind = CoreErrorKind::pipeline_execution;
  error.model_name = std::move(model_name);
  error.operation = std::move(operation);
  error.source = std::make_shared<const Error>(std::move(source));
  return error;
}

// The view refers to string literals, so it stays valid after the error is gone.
std::string_view CoreError::display() const {
  switch (kind) {
    case CoreErrorKind::unsupported_decoder:
      return "unsupported decoder type";
    case CoreErrorKind::model_not_found:
      return "model not found";
    case CoreErrorKind::pipeline_load:
      return "pipeline load failed";
    case CoreErrorKind::pipeline_execution:
      return "pipeline execution failed";
  }
  return "pipeline execution failed";
}

std::string CoreError::detailed() const {
  std::string out(display());
  // Errors built without a source skip the loop and yield the display text alone, with no trailing
  // line feed.
  for (const Error* next = source.get(); next != nullptr; next = next->cause.get()) {
    out += '\n';
    out += next->message;
  }
  return out;
}

std::string CoreError::debug() const {
  // The whole chain becomes one quoted string; None is unquoted, which tells a missing source from
  // a message reading "None".
  const std::string source_text = source ? debug_quoted(source->full_message()) : "None";
  switch (kind) {
    case CoreErrorKind::unsupported_decoder:
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("UnsupportedDecoder {{ decoder_type: {} }}", debug_quoted(decoder_type));
    case CoreErrorKind::model_not_found:
      return fmt::format("ModelNotFound {{ model_name: {} }}", debug_quoted(model_name));
    case CoreErrorKind::pipeline_load:
      return fmt::format("PipelineLoad {{ model_name: {}, source: {} }}", debug_quoted(model_name),
                         source_text);
    case CoreErrorKind::pipeline_execution:
      return fmt::format("PipelineExecution {{ model_name: {}, operation: {}, source: {} }}",
                         debug_quoted(model_name), debug_quoted(operation), source_text);
  }
  return {};
}

}  // namespace taviscor::core
