#pragma once

// What the rule pipelines share: each audit takes the text as the patterns
// need it, so that one call of the engine prepares that once (the ASCII test,
// the marked copy) for all of them.

#include <expected>
#include <vector>

#include "heuristics/pattern.hpp"
#include "taviscor/core/pipeline.hpp"

namespace taviscor::core::heuristics {

class RulePipeline : public AuditPipeline {
 public:
  // The result for the prepared text; never fails. `first_pass`: what a
  // CombinedSet over this pipeline's set found for it (null: the pipeline
  // runs its own first pass).
  [[nodiscard]] virtual PipelineOutput audit_scan(const ScanText& text,
                                                  const std::vector<int>* first_pass) const = 0;

  // The pattern set whose first pass a CombinedSet may run for this pipeline.
  [[nodiscard]] virtual const PatternSet& pattern_set() const = 0;
  // True when the pipeline's set is better run alone: its automaton and
  // another's would multiply their states on some texts.
  [[nodiscard]] virtual bool own_first_pass() const { return false; }
  // True when the pipeline's own first pass reads a long text in windows at
  // once (it asks for candidates, which allow that).
  [[nodiscard]] virtual bool windows_own_pass() const { return false; }

  [[nodiscard]] std::expected<PipelineOutput, Error> audit(std::string_view text, std::size_t,
                                                           AuditContext) const final {
    const ScanText scan(text);
    return audit_scan(scan, nullptr);
  }

  // Always the empty list: these pipelines have no tokens.
  [[nodiscard]] std::expected<std::vector<ByteRange>, Error> token_offsets(std::string_view,
                                                                           std::size_t) const final {
    return std::vector<ByteRange>{};
  }
};

}  // namespace taviscor::core::heuristics
