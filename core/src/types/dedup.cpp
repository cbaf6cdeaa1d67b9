#include <algorithm>
#include <bit>
#include <cstdint>

#include "taviscor/core/types.hpp"
#include "types/float_order.hpp"
#include "types/span_set.hpp"

namespace taviscor::core {
namespace {

std::size_t span_length(const Entity& entity) {
  return entity.end >= entity.start ? entity.end - entity.start : 0;
}

}  // namespace

std::vector<Entity> deduplicate_entities_by_span(std::vector<Entity> entities) {
  std::stable_sort(entities.begin(), entities.end(), [](const Entity& a, const Entity& b) {
    const auto ka = total_order_key(a.score);
    const auto kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return span_length(a) > span_length(b);
  });
  std::vector<Entity> kept;
  SpanSet taken;
  for (auto& entity : entities) {
    if (taken.overlaps(entity.start, entity.end)) continue;
    taken.insert(entity.start, entity.end);
    kept.push_back(std::move(entity));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entity& a, const Entity& b) { return a.start < b.start; });
  return kept;
}

}  // namespace taviscor::core
