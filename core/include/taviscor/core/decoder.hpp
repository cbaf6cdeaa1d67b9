#pragma once

// The interface of an output decoder: logits to a pipeline result.

#include <expected>
#include <string_view>

#include "taviscor/core/error.hpp"
#include "taviscor/core/runner.hpp"
#include "taviscor/core/types.hpp"

namespace taviscor::core {

// Turns a model's logits for one text into a PipelineOutput. Immutable;
// one decoder serves concurrent calls.
class Decoder {
 public:
  virtual ~Decoder() = default;
  [[nodiscard]] virtual std::expected<PipelineOutput, Error> decode(const Logits& logits,
                                                                    const EncodedText& encoded,
                                                                    std::string_view text,
                                                                    AuditContext context) const = 0;
};

}  // namespace taviscor::core
