#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "taviscor/common/shortest_number.hpp"
#include "taviscor/core/types.hpp"

namespace taviscor::core {
namespace {

template <typename Json>
std::expected<Entity, Error> read_entity(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error{"entity is not a JSON object", nullptr});
  const auto member = [&](const char* key) -> const Json* {
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
  };
  const auto missing = [](const char* key) {
    return std::unexpected(
        Error{fmt::format("entity key \"{}\" missing or of the wrong type", key), nullptr});
  };
  Entity entity;
  const Json* group = member("entity_group");
  if (group == nullptr || !group->is_string()) return missing("entity_group");
  entity.entity_group = group->template get<std::string>();
  const Json* score = member("score");
  if (score == nullptr || !score->is_number()) return missing("score");
  entity.score = static_cast<float>(score->template get<double>());
  const Json* word = member("word");
  if (word == nullptr || !word->is_string()) return missing("word");
  entity.word = word->template get<std::string>();
  const auto offset = [&](const char* key) -> std::optional<std::size_t> {
    const Json* found = member(key);
    if (found == nullptr) return std::nullopt;
    if (found->is_number_unsigned()) return found->template get<std::size_t>();
    if (found->is_number_integer() && found->template get<std::int64_t>() >= 0) {
      return static_cast<std::size_t>(found->template get<std::int64_t>());
    }
    return std::nullopt;
  };
  const auto start = offset("start");
  if (!start) return missing("start");
  const auto end = offset("end");
  if (!end) return missing("end");
  entity.start = *start;
  entity.end = *end;
  return entity;
}

}  // namespace

PipelineOutput::PipelineOutput(Entities entities) : value(std::move(entities)) {}
PipelineOutput::PipelineOutput(Classification classification) : value(classification) {}
PipelineOutput::PipelineOutput(const PipelineOutput& other) = default;
PipelineOutput::PipelineOutput(PipelineOutput&& other) noexcept = default;
PipelineOutput& PipelineOutput::operator=(const PipelineOutput& other) = default;
PipelineOutput& PipelineOutput::operator=(PipelineOutput&& other) noexcept = default;
PipelineOutput::~PipelineOutput() = default;

bool PipelineOutput::flagged() const {
  return std::visit([](const auto& form) { return form.flagged; }, value);
}

float PipelineOutput::score() const {
  return std::visit([](const auto& form) { return form.score; }, value);
}

nlohmann::ordered_json entity_to_json(const Entity& entity) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entity_group"] = entity.entity_group;
  out["score"] = common::shortest_double(entity.score);
  out["word"] = entity.word;
  out["start"] = entity.start;
  out["end"] = entity.end;
  return out;
}

std::expected<Entity, Error> entity_from_json(const nlohmann::json& value) { return read_entity(value); }

std::expected<Entity, Error> entity_from_json(const nlohmann::ordered_json& value) {
  return read_entity(value);
}

}  // namespace taviscor::core
