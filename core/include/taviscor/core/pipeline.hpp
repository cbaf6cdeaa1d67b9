#pragma once

// The interface every detection pipeline implements.

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "taviscor/core/error.hpp"
#include "taviscor/core/types.hpp"

namespace taviscor::core {

// A detection pipeline. Implementations are immutable after construction and
// are called from many threads at once; any scratch state is per call.
class AuditPipeline {
 public:
  virtual ~AuditPipeline() = default;

  // The result for `text`. `max_length` is the token limit of model
  // pipelines; rule pipelines ignore it and `context`.
  [[nodiscard]] virtual std::expected<PipelineOutput, Error> audit(std::string_view text,
                                                                   std::size_t max_length,
                                                                   AuditContext context) const = 0;

  // Byte ranges of the pipeline's tokens of `text`, truncated at `max_length`
  // tokens; the empty list for pipelines without tokens.
  [[nodiscard]] virtual std::expected<std::vector<ByteRange>, Error> token_offsets(
      std::string_view text, std::size_t max_length) const = 0;
};

}  // namespace taviscor::core
