/*
 * Creates and destroys the cache's parts here, where their type is complete.
 */
#include "taviscor/core/engine_cache.hpp"

#include "api/engine_cache_parts.hpp"

namespace taviscor::core {

EngineCache::EngineCache() : parts_(std::make_unique<Parts>()) {}

EngineCache::~EngineCache() = default;

}  // namespace taviscor::core
