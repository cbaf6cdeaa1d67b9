#pragma once

// Result types of the detection engine: detected spans and per-model outputs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "taviscor/core/error.hpp"

namespace taviscor::core {

// A byte range [first, second) of a UTF-8 text.
using ByteRange = std::pair<std::size_t, std::size_t>;

// A small code passed unchanged from `Core::audit_all` to every pipeline and
// decoder. The application passes 0; the classifier decoder reads code 4.
using AuditContext = std::uint32_t;

// One detected span. `start` and `end` are byte offsets into the UTF-8 input,
// `end` exclusive, both on character boundaries.
struct Entity {
  std::string entity_group;
  float score = 0.0F;
  std::string word;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Entity&, const Entity&) = default;
};

// One model's result: entities, or a classification.
struct PipelineOutput {
  struct Entities {
    std::vector<Entity> entities;
    bool flagged = false;
    float score = 0.0F;
  };
  struct Classification {
    bool flagged = false;
    float score = 0.0F;
  };

  // Implicit, so that a producer may return either form where a
  // PipelineOutput (or a result of one) is expected. The special members are
  // out of line: g++ 12 misreports the inlined variant moves as reads of
  // uninitialised memory.
  PipelineOutput(Entities entities);
  PipelineOutput(Classification classification);
  PipelineOutput(const PipelineOutput& other);
  PipelineOutput(PipelineOutput&& other) noexcept;
  PipelineOutput& operator=(const PipelineOutput& other);
  PipelineOutput& operator=(PipelineOutput&& other) noexcept;
  ~PipelineOutput();

  std::variant<Entities, Classification> value;

  [[nodiscard]] bool flagged() const;
  [[nodiscard]] float score() const;
  // The entity list of an Entities result, else null.
  [[nodiscard]] const Entities* entities() const { return std::get_if<Entities>(&value); }
  [[nodiscard]] const Classification* classification() const { return std::get_if<Classification>(&value); }
};

// JSON object with the keys entity_group, score, word, start, end in this
// order. The score is written as the shortest decimal that reads back as the
// same 32-bit float.
[[nodiscard]] nlohmann::ordered_json entity_to_json(const Entity& entity);

// Reads an object written by entity_to_json: all five keys required, in any
// order, other keys ignored. Fails with a message naming the bad key.
[[nodiscard]] std::expected<Entity, Error> entity_from_json(const nlohmann::json& value);
[[nodiscard]] std::expected<Entity, Error> entity_from_json(const nlohmann::ordered_json& value);

// Returns the entities without overlapping spans: sorted stably by score
// descending (total order of 32-bit floats, positive NaN highest), then by
// span length descending; each kept only when it overlaps no entity kept
// before (touching spans do not overlap); the kept ones sorted stably by start.
[[nodiscard]] std::vector<Entity> deduplicate_entities_by_span(std::vector<Entity> entities);

}  // namespace taviscor::core
