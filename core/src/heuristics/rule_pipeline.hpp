#pragma once

// What the rule pipelines share: each audit takes the text as the patterns
// need it, so that one call of the engine prepares that once (the ASCII test,
// the marked copy) for all of them.

#include <expected>

#include "heuristics/pattern.hpp"
#include "taviscor/core/pipeline.hpp"

namespace taviscor::core::heuristics {

class RulePipeline : public AuditPipeline {
 public:
  // The result for the prepared text; never fails.
  [[nodiscard]] virtual PipelineOutput audit_scan(const ScanText& text) const = 0;

  [[nodiscard]] std::expected<PipelineOutput, Error> audit(std::string_view text, std::size_t,
                                                           AuditContext) const final {
    const ScanText scan(text);
    return audit_scan(scan);
  }

  // Always the empty list: these pipelines have no tokens.
  [[nodiscard]] std::expected<std::vector<ByteRange>, Error> token_offsets(std::string_view,
                                                                           std::size_t) const final {
    return std::vector<ByteRange>{};
  }
};

}  // namespace taviscor::core::heuristics
